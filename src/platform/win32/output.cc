// The files korven writes: the temporary file, the writes, and the rename
// that puts a MEL file in place, or the removal that discards it.

#include <windows.h>

#include <wchar.h>

#include "platform/platform.h"
#include "platform/temp_name.h"
#include "platform/win32/win32.h"

namespace {

// The paths of the temporary file and of the final name, filled while the
// file is there without allocating.
wchar_t temp_path[max_wide_path];
wchar_t final_path[max_wide_path];

// Room for a rename's request with the longest path, zeroed: static, so
// that putting a MEL file in place allocates nothing.
union {
  FILE_RENAME_INFO info;
  char room[sizeof(FILE_RENAME_INFO) + max_wide_path * sizeof(wchar_t)];
} rename_request;

// Gives the file behind `file` the full path `path`, replacing a file of
// that name only when `replace` is true. Returns 0, or the system's error:
// ERROR_ALREADY_EXISTS when the name is taken and not to be replaced.
DWORD rename_to(HANDLE file, const wchar_t* path, bool replace) {
  size_t length = wcslen(path);
  FILE_RENAME_INFO& info = rename_request.info;
  info.ReplaceIfExists = replace ? TRUE : FALSE;
  info.RootDirectory = nullptr;
  info.FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
  wmemcpy(info.FileName, path, length + 1);
  DWORD size = static_cast<DWORD>(sizeof info + length * sizeof(wchar_t));
  return SetFileInformationByHandle(file, FileRenameInfo, &info, size) ? 0 : GetLastError();
}

// Renames the temporary file, whose handle is `mover`, to `path`, with the
// interrupt held off, so that its cleanup never removes the file while its
// name changes. Returns 0, or the system's error.
DWORD rename_temporary(HANDLE mover, const wchar_t* path, bool replace) {
  hold_off_interrupt();
  DWORD error = rename_to(mover, path, replace);
  if (error == 0) watch_temporary(nullptr);
  let_interrupt_in();
  return error;
}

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
  if (open_written(temp_path, out->identity, &file) != 1) return;
  SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end);
  CloseHandle(file);
}

}  // namespace

int create_output(const folder_handle& folder, input_file*, output_file* out) {
  static unsigned serial = 0;
  out->open = false;
  out->folder = &folder;
  out->temp_name.clear();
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

commit_result commit_output(output_file* out, const char* final_name) {
  if (!out->open || !path_in_folder(*out->folder, final_name, final_path) ||
      !path_in_folder(*out->folder, out->temp_name.c_str(), temp_path)) {
    return commit_rename_failed;
  }
  HANDLE file = handle_of(out->handle);
  // The rename goes through a handle of the file's own, which shares
  // writing with the handle the file was written by.
  HANDLE mover = ReOpenFile(file, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (mover == INVALID_HANDLE_VALUE) return commit_rename_failed;
  // Closed before it takes the name: should the close fail, nothing has
  // been renamed, and an existing MEL file is as it was.
  out->open = false;
  if (!CloseHandle(file)) {
    CloseHandle(mover);
    return commit_write_failed;
  }
  // A first conversion has nothing to lose: the name is taken only while
  // it names nothing, in the same step, and the group's flush before any
  // deletion makes it durable. A MEL file that replaces another, there
  // before or put there since, is on the disk before the rename, so that
  // the name holds the old file or the whole new one whatever happens to
  // the power; and only a file of that very long name is replaced, never
  // one that the name reaches as its short 8.3 alias.
  commit_result result = commit_done;
  DWORD error = rename_temporary(mover, final_path, false);
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
    HANDLE written;
    int named = has_long_name(final_path, final_name);
    if (named == 0) {
      result = commit_name_taken;
    } else if (named < 0) {
      result = commit_rename_failed;
    } else if (open_written(temp_path, out->identity, &written) != 1) {
      result = commit_write_failed;
    } else {
      bool flushed = FlushFileBuffers(written) != 0;
      CloseHandle(written);
      if (!flushed) result = commit_write_failed;
      if (flushed) error = rename_temporary(mover, final_path, true);
    }
  }
  CloseHandle(mover);
  if (result != commit_done) return result;
  if (error != 0) return commit_rename_failed;
  out->temp_name.clear();
  // FAT numbers a file by where its folder entry lies, and a longer name can
  // move the entry: the identity is the final name's. Should it fail, the
  // one taken at creation stays, and -R then keeps the WAV file.
  file_identity id;
  if (identity_of(*out->folder, final_name, &id) == 1) out->identity = id;
  return commit_done;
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
