// The files korven reads: opened only when they are files on a disk.

#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/win32.h"

namespace {

// The main thread's path of the WAV file at hand.
wchar_t input_path[max_wide_path];

}  // namespace

bool state_of(HANDLE file, file_state* state, BY_HANDLE_FILE_INFORMATION* info, bool info_read) {
  BY_HANDLE_FILE_INFORMATION own;
  if (!info) info = &own;
  FILE_BASIC_INFO basic;
  if ((!info_read && !GetFileInformationByHandle(file, info)) ||
      !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
    return false;
  }
  state->identity = identity_from(*info);
  state->size = (static_cast<uint64_t>(info->nFileSizeHigh) << 32) | info->nFileSizeLow;
  state->modified = filetime_value(info->ftLastWriteTime);
  state->changed = basic.ChangeTime.QuadPart;
  return true;
}

namespace {

// Opens what the link at `path` leads to for reading, while `link` holds
// the name, so that the name can't come to be another link's meanwhile.
// Returns the handle, or INVALID_HANDLE_VALUE.
HANDLE open_through_link(const wchar_t* path, const char* name, const BY_HANDLE_FILE_INFORMATION& link) {
  HANDLE holder;
  BY_HANDLE_FILE_INFORMATION held;
  if (look_at_name(path, name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, 0, &holder, &held) !=
      look_file) {
    return INVALID_HANDLE_VALUE;
  }
  HANDLE file = INVALID_HANDLE_VALUE;
  if (same_file(identity_from(held), identity_from(link))) {
    file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_SEQUENTIAL_SCAN | no_impersonation, nullptr);
  }
  CloseHandle(holder);
  return file;
}

}  // namespace

int open_input(const folder_handle& folder, const char* name, input_file* in, file_state* state) {
  if (!path_in_folder(folder, name, input_path)) return -1;
  // The listed name itself, which must still be its file's long name: once
  // the file of that name is gone, the name can reach another file as its
  // short alias, one that no pattern named.
  HANDLE file;
  BY_HANDLE_FILE_INFORMATION info;
  if (look_at_name(input_path, name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_FLAG_SEQUENTIAL_SCAN,
                   &file, &info) != look_file) {
    return -1;
  }
  // The look read the file's information; a link's target is read anew.
  bool read = true;
  if (is_reparse_point(info)) {
    // A link is read through, as on POSIX.
    HANDLE link = file;
    file = open_through_link(input_path, name, info);
    CloseHandle(link);
    if (file == INVALID_HANDLE_VALUE) return -1;
    read = false;
  }
  // Only files on a disk: not a pipe, a console or a device such as NUL, a
  // link may lead to.
  if (GetFileType(file) != FILE_TYPE_DISK || !state_of(file, state, &info, read) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(file);
    return -1;
  }
  in->handle = value_of(file);
  return 0;
}

long read_input(input_file* in, void* buffer, unsigned size) {
  DWORD got = 0;
  if (!ReadFile(handle_of(in->handle), buffer, size, &got, nullptr)) {
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return static_cast<long>(got);
}

int seek_input(input_file* in, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return -1;
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(handle_of(in->handle), position, nullptr, FILE_BEGIN) ? 0 : -1;
}

int state_of_input(input_file* in, file_state* state) {
  return state_of(handle_of(in->handle), state) ? 0 : -1;
}

void close_input(input_file* in) { CloseHandle(handle_of(in->handle)); }
