#include "platform/platform.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "platform/console.h"
#include "platform/temp_name.h"

namespace {

bool ansi_lead_byte(unsigned char c) { return IsDBCSLeadByte(c) != 0; }

name_rules make_windows_rules() {
  name_rules rules = windows_name_rules_without_dbcs;
  rules.is_lead_byte = ansi_lead_byte;
  return rules;
}

// The console control handler runs on a thread of its own. The lock keeps it
// from acting while the main thread creates, renames or removes a temporary
// file; once it holds the lock it ends the process and never gives it back.
SRWLOCK temp_lock = SRWLOCK_INIT;  // needs no set-up
char active_temp[MAX_PATH * 2];
bool temp_active = false;

BOOL WINAPI on_console_control(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      AcquireSRWLockExclusive(&temp_lock);
      // The file is open with FILE_SHARE_DELETE: it goes with the process.
      if (temp_active) DeleteFileA(active_temp);
      ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  }
  return FALSE;
}

HANDLE handle_of(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

intptr_t value_of(HANDLE handle) { return reinterpret_cast<intptr_t>(handle); }

file_identity identity_from(const BY_HANDLE_FILE_INFORMATION& info) {
  file_identity id;
  id.volume = info.dwVolumeSerialNumber;
  id.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return id;
}

int64_t filetime_value(const FILETIME& t) {
  return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

// Size and last-write time, from the handle: what a writer changes.
file_state state_from(const BY_HANDLE_FILE_INFORMATION& info) {
  file_state state;
  state.identity = identity_from(info);
  state.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  state.modified = filetime_value(info.ftLastWriteTime);
  state.changed = 0;
  return state;
}

// The drive and folder that open `path`, stepping over double-byte
// characters so that a trail byte is never taken for a separator.
std::string folder_of(const char* path) {
  size_t length = 0;
  for (size_t i = 0; path[i] != '\0'; ++i) {
    if (IsDBCSLeadByte(static_cast<BYTE>(path[i])) && path[i + 1] != '\0') {
      ++i;
    } else if (path[i] == '/' || path[i] == '\\' || (i == 1 && path[i] == ':')) {
      length = i + 1;
    }
  }
  return std::string(path, length);
}

}  // namespace

const name_rules& platform_name_rules() {
  static const name_rules rules = make_windows_rules();
  return rules;
}

void platform_init() {
  SetConsoleCtrlHandler(on_console_control, TRUE);
}

bool find_entries(const char* pattern, size_t, std::vector<folder_entry>* entries) {
  entries->clear();
  WIN32_FIND_DATAA record;
  HANDLE search = FindFirstFileA(pattern, &record);
  if (search == INVALID_HANDLE_VALUE) return false;
  do {
    bool is_folder = (record.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entries->push_back(folder_entry{record.cFileName, is_folder});
  } while (FindNextFileA(search, &record));
  FindClose(search);
  std::sort(entries->begin(), entries->end(),
            [](const folder_entry& a, const folder_entry& b) { return a.name < b.name; });
  return true;
}

int identity_of(const char* path, file_identity* id) {
  // No access asked for: only the attributes are read. Folders need the
  // backup flag to be opened at all.
  HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    return (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) ? 0 : -1;
  }
  BY_HANDLE_FILE_INFORMATION info;
  BOOL got = GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  if (!got) return -1;
  *id = identity_from(info);
  return 1;
}

int open_input(const char* path, input_file* in, file_state* state) {
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  BY_HANDLE_FILE_INFORMATION info;
  // Only files on a disk: not a pipe, a console or a device such as NUL.
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(file);
    return -1;
  }
  in->handle = value_of(file);
  *state = state_from(info);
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
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle_of(in->handle), &info)) return -1;
  *state = state_from(info);
  return 0;
}

void close_input(input_file* in) { CloseHandle(handle_of(in->handle)); }

int create_output(const char* final_path, output_file* out) {
  static unsigned serial = 0;
  out->open = false;
  out->temp_path.clear();
  std::string folder = folder_of(final_path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[64];
    if (!make_temporary_name(name, sizeof name, GetCurrentProcessId(), serial++)) return -1;
    std::string path = folder + name;
    if (path.size() >= sizeof active_temp) return -1;

    AcquireSRWLockExclusive(&temp_lock);
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = GetLastError();
    if (file != INVALID_HANDLE_VALUE) {
      memcpy(active_temp, path.c_str(), path.size() + 1);
      temp_active = true;
    }
    ReleaseSRWLockExclusive(&temp_lock);

    if (file != INVALID_HANDLE_VALUE) {
      out->handle = value_of(file);
      out->open = true;
      out->temp_path.swap(path);  // no allocation while the file is there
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

int close_output(output_file* out) {
  out->open = false;
  return CloseHandle(handle_of(out->handle)) ? 0 : -1;
}

int commit_output(output_file* out, const char* final_path) {
  AcquireSRWLockExclusive(&temp_lock);
  // Write-through: the rename is on the disk by the time the call returns.
  BOOL moved = MoveFileExA(out->temp_path.c_str(), final_path,
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (moved) {
    temp_active = false;
    out->temp_path.clear();
  }
  ReleaseSRWLockExclusive(&temp_lock);
  return moved ? 0 : -1;
}

void discard_output(output_file* out) {
  if (out->open) close_output(out);
  if (out->temp_path.empty()) return;
  AcquireSRWLockExclusive(&temp_lock);
  DeleteFileA(out->temp_path.c_str());
  temp_active = false;
  ReleaseSRWLockExclusive(&temp_lock);
  out->temp_path.clear();
}

int make_durable(const std::vector<std::string>& paths) {
  // The folder entries were written through by the renames; the data is
  // flushed here. FlushFileBuffers needs a handle that may write.
  for (const std::string& path : paths) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return -1;
    BOOL flushed = FlushFileBuffers(file);
    BOOL closed = CloseHandle(file);
    if (!flushed || !closed) return -1;
  }
  return 0;
}

delete_outcome delete_unchanged(const char* path, const file_state& state) {
  // Sharing read only: the handle can't be had while a writer holds the
  // file, and no writer can open it while the handle is held.
  HANDLE file = CreateFileA(path, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return wav_gone;
    return error == ERROR_SHARING_VIOLATION ? wav_busy : wav_not_deleted;
  }
  delete_outcome outcome = wav_deleted;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) {
    outcome = wav_not_deleted;
  } else if (!same_state(state_from(info), state)) {
    outcome = wav_changed;
  } else {
    // The file goes when the handle closes. A read-only file refuses.
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition)) {
      outcome = wav_not_deleted;
    }
  }
  CloseHandle(file);
  return outcome;
}

void pause_for_key() {
  // The command interpreter's own "pause", started from the system folder by
  // its full name: neither COMSPEC nor the search path can change what runs.
  char cmd[MAX_PATH];
  UINT length = GetSystemDirectoryA(cmd, MAX_PATH);
  if (length == 0 || length + sizeof "\\cmd.exe" > MAX_PATH) return;
  strcat(cmd, "\\cmd.exe");
  char command_line[] = "cmd.exe /c pause";
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!CreateProcessA(cmd, command_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
}
