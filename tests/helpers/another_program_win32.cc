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
//
// Exits with 0 when it did what it was asked, 1 when the system refused.
#include <windows.h>

#include <stdio.h>
#include <string.h>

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
  fprintf(stderr, "usage: another_program rename FROM TO | shortname FILE | read FILE | write FILE\n");
  return 2;
}
