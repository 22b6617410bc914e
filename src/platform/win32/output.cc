// The files korven writes: the temporary file, the writes, and the removal
// that discards it.

#include <windows.h>

#include <wchar.h>

#include "platform/platform.h"
#include "platform/temp_name.h"
#include "platform/win32/win32.h"

namespace {

// The path of the temporary file, filled while the file is there without
// allocating.
wchar_t temp_path[max_wide_path];

// Gives back the bytes of the temporary file at temp_path, which can't be
// removed: through its handle while it is open, else only while the name
// still holds it.
void empty_temporary(output_file* out) {
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = 0;
  if (out->open) {
    SetFileInformationByHandle(handle_of(out->handle), FileEndOfFileInfo, &end, sizeof end);
    return;
  }
  HANDLE file;
  if (open_written(temp_path, out->temp_name.c_str(), out->identity, &file) != 1) return;
  SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end);
  CloseHandle(file);
}

}  // namespace

int create_output(const folder_handle& folder, input_file*, output_file* out) {
  static unsigned serial = 0;
  out->open = false;
  out->unnamed = false;  // Windows makes no file without a name
  out->folder = &folder;
  out->temp_name.clear();
  out->identity = file_identity{0, 0};
  // A new file takes its folder's access rules, as the WAV file beside it
  // did: there is no owner of its own to give it.
  out->owner_matches = true;
  out->flush_failed = false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char buffer[64];
    if (!make_temporary_name(buffer, sizeof buffer, GetCurrentProcessId(), serial++)) return -1;
    std::string name(buffer);  // allocated before the file is there
    if (!path_in_folder(folder, name.c_str(), temp_path)) return -1;

    hold_off_interrupt();
    HANDLE file = CreateFileW(temp_path, GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = GetLastError();
    if (file != INVALID_HANDLE_VALUE) watch_temporary(temp_path);
    let_interrupt_in();

    if (file != INVALID_HANDLE_VALUE) {
      out->handle = value_of(file);
      out->open = true;
      out->temp_name.swap(name);
      BY_HANDLE_FILE_INFORMATION info;
      if (!GetFileInformationByHandle(file, &info)) {
        discard_output(out);
        return -1;
      }
      out->identity = identity_from(info);
      return 0;
    }
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return -1;
  }
  return -1;
}

int write_output(output_file* out, const void* buffer, size_t size) {
  const char* p = static_cast<const char*>(buffer);
  while (size > 0) {
    DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(handle_of(out->handle), p, chunk, &written, nullptr) || written == 0) return -1;
    p += written;
    size -= written;
  }
  return 0;
}

void discard_output(output_file* out) {
  if (!out->temp_name.empty()) {
    hold_off_interrupt();
    // An open file is shared for deletion: it goes when it is closed. A
    // program holding it without delete sharing, or a folder that lets
    // files be made but not removed, keeps it: its bytes at least are
    // given back.
    if (path_in_folder(*out->folder, out->temp_name.c_str(), temp_path) && !DeleteFileW(temp_path)) {
      empty_temporary(out);
    }
    watch_temporary(nullptr);
    let_interrupt_in();
    out->temp_name.clear();
  }
  if (out->open) CloseHandle(handle_of(out->handle));
  out->open = false;
}
