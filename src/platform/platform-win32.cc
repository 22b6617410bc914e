#include "platform/platform.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>

#include "platform/console.h"
#include "platform/match.h"
#include "platform/temp_name.h"
#include "platform/utf.h"

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "a wide character is one UTF-16 unit");

// Names are UTF-8 inside and UTF-16 for the system: every file operation
// converts here and calls the wide function, so that no name passes through
// the ANSI code page and its best-fit look-alikes. Returns false for bytes
// that are no such UTF-8; such a name is never guessed at.
bool to_wide(const char* name, std::wstring* wide) {
  std::u16string units;
  bool converted = utf8_to_utf16(name, strlen(name), &units);
  wide->assign(units.begin(), units.end());
  return converted;
}

std::u16string units_of(const wchar_t* wide) { return std::u16string(wide, wide + wcslen(wide)); }

// Letters compared as the file system compares names: ordinally, by the
// system's upper-case table.
bool same_letter_by_system(char16_t a, char16_t b) {
  wchar_t x = a, y = b;
  return CompareStringOrdinal(&x, 1, &y, 1, TRUE) == CSTR_EQUAL;
}

// The console control handler runs on a thread of its own. The lock keeps it
// from acting while the main thread creates, renames or removes a temporary
// file; once it holds the lock it ends the process and never gives it back.
SRWLOCK temp_lock = SRWLOCK_INIT;  // needs no set-up
wchar_t active_temp[MAX_PATH * 2];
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
      if (temp_active) DeleteFileW(active_temp);
      ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  }
  return FALSE;
}

// Closes a search on every way out, a lack of memory in the listing among them.
struct find_handle {
  HANDLE handle;
  ~find_handle() {
    if (handle != INVALID_HANDLE_VALUE) FindClose(handle);
  }
};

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

// The drive and folder that open `path`. In UTF-8 no byte of a character
// beyond ASCII is ever a separator.
std::string folder_of(const char* path) {
  size_t length = 0;
  for (size_t i = 0; path[i] != '\0'; ++i) {
    if (path[i] == '/' || path[i] == '\\' || (i == 1 && path[i] == ':')) length = i + 1;
  }
  return std::string(path, length);
}

bool write_console(HANDLE console, const wchar_t* text, size_t size) {
  while (size > 0) {
    DWORD written = 0;
    if (!WriteConsoleW(console, text, static_cast<DWORD>(size), &written, nullptr) || written == 0) {
      return false;
    }
    text += written;
    size -= written;
  }
  return true;
}

// Writes the bytes of one character (one unit, or a surrogate pair) in the
// code page into `bytes` (room for 8) and returns their count, or writes '?'
// when the code page has no exact form of it. A best-fit look-alike (a '/'
// for a fullwidth solidus, an 'a' for an alpha) is never printed: the bytes
// must convert back into the very same character.
size_t exact_bytes(UINT code_page, const char16_t* units, size_t count, char* bytes) {
  wchar_t wide[2] = {static_cast<wchar_t>(units[0]),
                     static_cast<wchar_t>(count == 2 ? units[1] : 0)};
  int size = static_cast<int>(count);
  BOOL used_default = FALSE;
  // UTF-8 takes neither the flag nor the default character.
  bool utf8 = code_page == CP_UTF8;
  int length = WideCharToMultiByte(code_page, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, wide, size, bytes, 8,
                                   nullptr, utf8 ? nullptr : &used_default);
  wchar_t back[4];
  int back_length = (length > 0 && !used_default)
                        ? MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes, length, back, 4)
                        : 0;
  if (back_length == size && wmemcmp(back, wide, count) == 0) return static_cast<size_t>(length);
  bytes[0] = '?';
  return 1;
}

// Whether standard output is a console, asked once: it stays what it was.
bool output_is_console(HANDLE out) {
  static int console = -1;
  DWORD mode;
  if (console < 0) {
    console = (out != nullptr && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode)) ? 1 : 0;
  }
  return console == 1;
}

// A name converted into a buffer of the caller's, with no memory of its own:
// for the calls made while a temporary file is there. Returns false when the
// name is no UTF-8 of ours or doesn't fit.
bool to_wide_in(const char* name, wchar_t* wide, size_t capacity) {
  size_t size = strlen(name), used = 0;
  bool well_formed = true;
  for (size_t i = 0; i < size;) {
    char16_t units[2];
    size_t count;
    i += next_utf16_units(name + i, size - i, units, &count, &well_formed);
    if (used + count >= capacity) return false;
    for (size_t k = 0; k < count; ++k) wide[used++] = static_cast<wchar_t>(units[k]);
  }
  wide[used] = L'\0';
  return well_formed;
}

}  // namespace

const name_rules& platform_name_rules() { return windows_name_rules_without_dbcs; }

void platform_init() {
  SetConsoleCtrlHandler(on_console_control, TRUE);
}

std::vector<std::string> program_arguments(int, char**) {
  std::vector<std::string> arguments;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // Only a lack of memory fails here; the program's name alone then shows
  // the usage text, and touches no file.
  if (!wide) return std::vector<std::string>(1);
  for (int i = 0; i < count; ++i) {
    std::u16string units = units_of(wide[i]);
    arguments.push_back(utf16_to_utf8(units.data(), units.size()));
  }
  LocalFree(wide);
  return arguments;
}

// What is on its way to the console: a line goes out in one call when it is
// flushed, as the C library's buffer does for redirected output.
wchar_t console_pending[1024];
size_t console_used = 0;

bool write_standard_output(const char* text, size_t size) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  bool console = output_is_console(out);
  UINT code_page = console ? 0 : GetACP();
  for (size_t i = 0; i < size;) {
    if (!console && static_cast<unsigned char>(text[i]) < 0x80) {
      // ASCII is the same byte in every ANSI code page; line ends are made
      // by the C library's text mode, as they always were.
      size_t run = 1;
      while (i + run < size && static_cast<unsigned char>(text[i + run]) < 0x80) ++run;
      if (fwrite(text + i, 1, run, stdout) != run) return false;
      i += run;
      continue;
    }
    char16_t units[2];
    size_t count;
    // Stray bytes come out as U+FFFD, and so as '?' in a code page.
    i += next_utf16_units(text + i, size - i, units, &count, nullptr);
    if (console) {
      if (console_used + 3 > sizeof console_pending / sizeof *console_pending) {
        bool written = write_console(out, console_pending, console_used);
        console_used = 0;
        if (!written) return false;
      }
      if (units[0] == u'\n') console_pending[console_used++] = L'\r';
      for (size_t k = 0; k < count; ++k) {
        console_pending[console_used++] = static_cast<wchar_t>(units[k]);
      }
    } else {
      char bytes[8];
      size_t length = exact_bytes(code_page, units, count, bytes);
      if (fwrite(bytes, 1, length, stdout) != length) return false;
    }
  }
  return true;
}

bool flush_standard_output() {
  if (console_used > 0) {
    bool written = write_console(GetStdHandle(STD_OUTPUT_HANDLE), console_pending, console_used);
    console_used = 0;
    if (!written) return false;
  }
  return fflush(stdout) != EOF;
}

bool find_entries(const char* pattern, size_t folder_length, std::vector<folder_entry>* entries) {
  entries->clear();
  // The folder is listed whole and each long name is matched here: the
  // system's own match also takes a name whose short alias matches
  // (TAKE~1.WAV for take.wavx), and wine's differs from Windows'.
  std::wstring search;
  std::u16string name_pattern;
  const char* last = pattern + folder_length;
  if (!to_wide(std::string(pattern, folder_length).c_str(), &search) ||
      !utf8_to_utf16(last, strlen(last), &name_pattern)) {
    return false;
  }
  search += L'*';
  WIN32_FIND_DATAW record;
  // The basic record leaves out the short alias.
  find_handle found{FindFirstFileExW(search.c_str(), FindExInfoBasic, &record, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH)};
  if (found.handle == INVALID_HANDLE_VALUE) return false;
  do {
    std::u16string name = units_of(record.cFileName);
    if (windows_wildcard_match(name_pattern.data(), name_pattern.size(), name.data(), name.size(),
                               same_letter_by_system)) {
      bool is_folder = (record.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      entries->push_back(folder_entry{utf16_to_utf8(name.data(), name.size()), is_folder});
    }
  } while (FindNextFileW(found.handle, &record));
  // A listing cut short by an error is a failed search, not a short folder.
  if (GetLastError() != ERROR_NO_MORE_FILES) return false;
  std::sort(entries->begin(), entries->end(),
            [](const folder_entry& a, const folder_entry& b) { return a.name < b.name; });
  return !entries->empty();
}

int identity_of(const char* path, file_identity* id) {
  std::wstring wide;
  if (!to_wide(path, &wide)) return -1;
  // No access asked for: only the attributes are read. Folders need the
  // backup flag to be opened at all.
  HANDLE file = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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
  std::wstring wide;
  if (!to_wide(path, &wide)) return -1;
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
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
    std::wstring wide;
    if (!to_wide(path.c_str(), &wide) || wide.size() >= sizeof active_temp / sizeof *active_temp) {
      return -1;
    }

    AcquireSRWLockExclusive(&temp_lock);
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = GetLastError();
    if (file != INVALID_HANDLE_VALUE) {
      wmemcpy(active_temp, wide.c_str(), wide.size() + 1);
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

// The copy loop's ReadFile and WriteFile are what there is: no copy from
// one position to another of two files inside the system.
copy_result copy_in_kernel(input_file*, output_file*, uint64_t, uint64_t*) {
  return copy_unsupported;
}

void bound_in_kernel_copy(uint64_t) {}

int commit_output(output_file* out, const char* final_path) {
  // The temporary file's wide name is kept in active_temp; the final one
  // goes into a buffer here, so that nothing is allocated while the file is
  // there.
  wchar_t to[MAX_PATH * 2];
  if (!to_wide_in(final_path, to, sizeof to / sizeof *to)) return -1;
  AcquireSRWLockExclusive(&temp_lock);
  BOOL moved = temp_active &&
               MoveFileExW(active_temp, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (moved) {
    temp_active = false;
    out->temp_path.clear();
  }
  ReleaseSRWLockExclusive(&temp_lock);
  if (!moved) return -1;
  // FAT numbers a file by where its folder entry lies, and a longer name can
  // move the entry: the identity is the final name's. Should it fail, the
  // one taken at creation stays, and -R then keeps the WAV file.
  file_identity id;
  if (identity_of(final_path, &id) == 1) out->identity = id;
  return 0;
}

void discard_output(output_file* out) {
  if (out->open) close_output(out);
  if (out->temp_path.empty()) return;
  AcquireSRWLockExclusive(&temp_lock);
  if (temp_active) DeleteFileW(active_temp);  // the wide form of temp_path
  temp_active = false;
  ReleaseSRWLockExclusive(&temp_lock);
  out->temp_path.clear();
}

int make_durable(const std::vector<std::string>& paths) {
  // The data is flushed here; the renames were asked to write through.
  // FlushFileBuffers needs a handle that may write.
  for (const std::string& path : paths) {
    std::wstring wide;
    if (!to_wide(path.c_str(), &wide)) return -1;
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      // Gone since: its WAV file is kept by the check of its MEL file.
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) continue;
      return -1;
    }
    BOOL flushed = FlushFileBuffers(file);
    BOOL closed = CloseHandle(file);
    if (!flushed || !closed) return -1;
  }
  return 0;
}

delete_outcome delete_unchanged(const char* path, const file_state& state) {
  // Sharing read only: the handle can't be had while a writer holds the
  // file, and no writer can open it while the handle is held.
  std::wstring wide;
  if (!to_wide(path, &wide)) return wav_not_deleted;
  HANDLE file = CreateFileW(wide.c_str(), DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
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
  wchar_t cmd[MAX_PATH];
  UINT length = GetSystemDirectoryW(cmd, MAX_PATH);
  if (length == 0 || length + sizeof "\\cmd.exe" > MAX_PATH) return;
  wcscat(cmd, L"\\cmd.exe");
  wchar_t command_line[] = L"cmd.exe /c pause";
  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!CreateProcessW(cmd, command_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
}
