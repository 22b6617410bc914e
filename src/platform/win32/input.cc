// The files korven reads: opened only when they are files on a disk.

#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/win32.h"

namespace {

// The main thread's path of the WAV file at hand.
wchar_t input_path[max_wide_path];

}  // namespace

bool state_of(HANDLE file, file_state* state, BY_HANDLE_FILE_INFORMATION* info) {
  BY_HANDLE_FILE_INFORMATION own;
  if (!info) info = &own;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandle(file, info) ||
      !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
    return false;
  }
  state->identity = identity_from(*info);
  state->size = (static_cast<uint64_t>(info->nFileSizeHigh) << 32) | info->nFileSizeLow;
  state->modified = filetime_value(info->ftLastWriteTime);
  state->changed = basic.ChangeTime.QuadPart;
  return true;
}

int open_input(const folder_handle& folder, const char* name, input_file* in, file_state* state) {
  if (!path_in_folder(folder, name, input_path)) return -1;
  HANDLE file = CreateFileW(input_path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | no_impersonation, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  BY_HANDLE_FILE_INFORMATION info;
  // Only files on a disk: not a pipe, a console or a device such as NUL, a
  // link may lead to.
  if (GetFileType(file) != FILE_TYPE_DISK || !state_of(file, state, &info) ||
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
