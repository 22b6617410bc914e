// The process: the console control handler and the interrupt's record of
// what to remove, the wide command line, standard output on a console or
// redirected, and the pause.

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "platform/console.h"
#include "platform/platform.h"
#include "platform/utf.h"
#include "platform/win32/win32.h"

const name_rules& platform_name_rules() { return windows_name_rules_without_dbcs; }

namespace {

// The handler's lock and record: the main thread changes them only while
// holding the lock, and once the handler holds it, it ends the process and
// never gives it back.
SRWLOCK temp_lock = SRWLOCK_INIT;  // needs no set-up
wchar_t active_temp[max_wide_path];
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
      // Not ExitProcess, which waits for the main thread should it be
      // blocked in a write (to a pipe nobody reads, say): the cleanup is
      // done, and the process ends at once, with the status an
      // interrupted console program gets.
      TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  }
  return FALSE;
}

// Writes to the console that `context` is the handle of.
bool write_console(void* context, const char16_t* units, size_t size) {
  // wchar_t is UTF-16 on Windows, unit for unit.
  const wchar_t* text = reinterpret_cast<const wchar_t*>(units);
  while (size > 0) {
    DWORD written = 0;
    if (!WriteConsoleW(static_cast<HANDLE>(context), text, static_cast<DWORD>(size), &written,
                       nullptr) ||
        written == 0) {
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

// What is on its way to the console: a line goes out in one call when it is
// flushed, as the C library's buffer does for redirected output.
char16_t console_held[1024];
console_units console_pending = {console_held, sizeof console_held / sizeof *console_held, 0};

}  // namespace

void hold_off_interrupt() { AcquireSRWLockExclusive(&temp_lock); }

void let_interrupt_in() { ReleaseSRWLockExclusive(&temp_lock); }

void watch_temporary(const wchar_t* path) {
  if (path) wmemcpy(active_temp, path, wcslen(path) + 1);
  temp_active = path != nullptr;
}

void platform_init() { SetConsoleCtrlHandler(on_console_control, TRUE); }

std::vector<std::string> program_arguments(int, char**) {
  std::vector<std::string> arguments;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // Only a lack of memory fails here; the program's name alone then shows
  // the usage text, and touches no file.
  if (!wide) return std::vector<std::string>(1);
  for (int i = 0; i < count; ++i) {
    std::u16string units(wide[i], wide[i] + wcslen(wide[i]));
    arguments.push_back(utf16_to_utf8(units.data(), units.size()));
  }
  LocalFree(wide);
  return arguments;
}

bool write_standard_output(const char* text, size_t size) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output_is_console(out)) {
    return console_units_add(&console_pending, text, size, write_console, out);
  }
  UINT code_page = GetACP();
  for (size_t i = 0; i < size;) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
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
    char bytes[8];
    size_t length = exact_bytes(code_page, units, count, bytes);
    if (fwrite(bytes, 1, length, stdout) != length) return false;
  }
  return true;
}

bool output_is_terminal() { return output_is_console(GetStdHandle(STD_OUTPUT_HANDLE)); }

bool flush_standard_output() {
  if (!console_units_flush(&console_pending, write_console, GetStdHandle(STD_OUTPUT_HANDLE))) {
    return false;
  }
  return fflush(stdout) != EOF;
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
