// Acts on a file or folder as another Windows program would, so that the
// sharing of the handles korven holds is enforced (a Linux process, under
// wine, is held to none of it):
//
//   another_program rename FROM TO   renames FROM to TO; prints "renamed", or
//                                    "refused" and the system's error code
//   another_program read FILE        holds FILE open for reading, shared for
//                                    reading only, until standard input ends;
//                                    prints "open" once it holds it
//   another_program shortname FILE   prints the short 8.3 alias that the
//                                    file system gives FILE's long name
//   another_program write FILE       holds FILE open for writing, as a
//                                    recorder that has paused does, shared for
//                                    reading, writing and deletion, as
//                                    recorders that let other programs look at
//                                    a recording in progress share it
//   another_program console PROGRAM [ARG...]
//                                    runs PROGRAM with its standard output
//                                    and error on this program's console, as
//                                    from a user's window; once it has
//                                    ended, prints the console's rows down to
//                                    its cursor, in UTF-16LE, cell for cell
//                                    (a surrogate pair takes two), each row
//                                    ended by a '\n' unit; exits with its
//                                    exit status
//
// Exits with 0 when it did what it was asked, 1 when the system refused.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <stdio.h>
#include <string.h>

#include <string>

namespace {

int rename_file(const char* from, const char* to) {
  if (!MoveFileExA(from, to, 0)) {
    printf("refused %lu\n", GetLastError());
    return 1;
  }
  printf("renamed\n");
  return 0;
}

// Holds the file with `access` and `sharing` until standard input ends.
int hold(const char* name, DWORD access, DWORD sharing) {
  HANDLE file = CreateFileA(name, access, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    printf("refused %lu\n", GetLastError());
    return 1;
  }
  printf("open\n");
  fflush(stdout);
  char buffer[64];
  DWORD got;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
  }
  CloseHandle(file);
  return 0;
}

int short_name(const char* name) {
  char alias[MAX_PATH];
  DWORD length = GetShortPathNameA(name, alias, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    printf("refused %lu\n", GetLastError());
    return 1;
  }
  printf("%s\n", alias);
  return 0;
}

// Appends `arg` to `line` quoted as the C runtime splits a command line:
// backslashes before a quote are doubled.
void append_quoted(std::wstring* line, const wchar_t* arg) {
  line->push_back(L'"');
  size_t backslashes = 0;
  for (const wchar_t* p = arg;; ++p) {
    if (*p == L'\\') {
      ++backslashes;
      continue;
    }
    if (*p == L'\0' || *p == L'"') {
      line->append(*p == L'"' ? backslashes * 2 + 1 : backslashes * 2, L'\\');
      if (*p == L'\0') break;
    } else {
      line->append(backslashes, L'\\');
    }
    backslashes = 0;
    line->push_back(*p);
  }
  line->push_back(L'"');
}

int run_in_console(int first) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inherit, OPEN_EXISTING, 0, nullptr);
  HANDLE keys = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &inherit, OPEN_EXISTING, 0, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (screen == INVALID_HANDLE_VALUE || keys == INVALID_HANDLE_VALUE ||
      !GetConsoleScreenBufferInfo(screen, &info)) {
    printf("refused %lu\n", GetLastError());
    return 1;
  }
  SHORT width = info.dwSize.X;
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
  std::wstring line;
  for (int i = first; i < count; ++i) {
    if (i > first) line.push_back(L' ');
    append_quoted(&line, args[i]);
  }
  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = keys;
  startup.hStdOutput = screen;
  startup.hStdError = screen;
  PROCESS_INFORMATION process;
  if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    printf("refused %lu\n", GetLastError());
    return 1;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  if (!GetConsoleScreenBufferInfo(screen, &info)) return 1;
  std::wstring shown;
  std::wstring row(width, L' ');
  for (SHORT y = 0; y < info.dwCursorPosition.Y; ++y) {
    DWORD got = 0;
    if (!ReadConsoleOutputCharacterW(screen, &row[0], width, COORD{0, y}, &got)) return 1;
    shown.append(row, 0, got);
    shown.push_back(L'\n');
  }
  DWORD written;
  WriteFile(out, shown.data(), static_cast<DWORD>(shown.size() * sizeof(wchar_t)), &written, nullptr);
  return static_cast<int>(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "rename") == 0) return rename_file(argv[2], argv[3]);
  if (argc == 3 && strcmp(argv[1], "shortname") == 0) return short_name(argv[2]);
  // A player or an editor that has a recording open: it reads, and lets
  // nobody write, rename or delete the file meanwhile.
  if (argc == 3 && strcmp(argv[1], "read") == 0) return hold(argv[2], GENERIC_READ, FILE_SHARE_READ);
  if (argc == 3 && strcmp(argv[1], "write") == 0) {
    return hold(argv[2], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  }
  if (argc >= 3 && strcmp(argv[1], "console") == 0) return run_in_console(2);
  fprintf(stderr, "usage: another_program rename FROM TO | shortname FILE | read FILE | write FILE | "
                  "console PROGRAM [ARG...]\n");
  return 2;
}
