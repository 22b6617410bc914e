// Acts on a file or folder as another Windows program would, so that the
// sharing of the handles korven holds is enforced (a Linux process, under
// wine, is held to none of it):
//
//   another_program rename FROM TO   renames FROM to TO; prints "renamed", or
//                                    "refused" and the system's error code
//   another_program read FILE        holds FILE open for reading, shared for
//                                    reading only, until standard input ends;
//                                    prints "open" once it holds it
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

// A player or an editor that has a recording open: it reads, and lets
// nobody write, rename or delete the file meanwhile.
int hold_for_reading(const char* name) {
  HANDLE file = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "rename") == 0) return rename_file(argv[2], argv[3]);
  if (argc == 3 && strcmp(argv[1], "read") == 0) return hold_for_reading(argv[2]);
  fprintf(stderr, "usage: another_program rename FROM TO | read FILE\n");
  return 2;
}
