// Loaded with LD_PRELOAD into korven, does what an attacker racing it would
// do at the worst moment: at the first open of a chosen name, it renames one
// file over another (for an open that only names its file, O_PATH, just
// after that open; for any other, just before it). It also notes every
// device that an open of any kind but O_PATH opened.
//
//   ACT_NAME=NAME ACT_FROM=PATH ACT_TO=PATH ACT_LOG=PATH LD_PRELOAD=.../libact_before_open.so ...
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int acted = 0;

static void act(void) {
  const char* from = getenv("ACT_FROM");
  const char* to = getenv("ACT_TO");
  acted = 1;
  if (from && to) rename(from, to);
}

static int is_chosen(const char* path) {
  const char* name = getenv("ACT_NAME");
  return !acted && name && strcmp(path, name) == 0;
}

static void note_device(int fd, int flags, const char* path) {
  struct stat st;
  if (fd < 0 || (flags & O_PATH) || fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
    return;
  }
  const char* log = getenv("ACT_LOG");
  FILE* f = log ? fopen(log, "a") : NULL;
  if (f) {
    fprintf(f, "opened a device through %s\n", path);
    fclose(f);
  }
}

static int opened_at(int dir, const char* path, int flags, mode_t mode) {
  static int (*real)(int, const char*, int, ...) = NULL;
  if (!real) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
  int chosen = is_chosen(path);
  if (chosen && !(flags & O_PATH)) act();
  int fd = real(dir, path, flags, mode);
  if (chosen && (flags & O_PATH)) act();
  note_device(fd, flags, path);
  return fd;
}

// The mode argument, which the caller passes only when the call may create
// a file.
#define MODE_ARGUMENT(flags, mode)          \
  do {                                      \
    if ((flags) & (O_CREAT | __O_TMPFILE)) { \
      va_list args;                         \
      va_start(args, flags);                \
      mode = va_arg(args, mode_t);          \
      va_end(args);                         \
    }                                       \
  } while (0)

int openat(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  MODE_ARGUMENT(flags, mode);
  return opened_at(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  MODE_ARGUMENT(flags, mode);
  return opened_at(dir, path, flags, mode);
}

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  MODE_ARGUMENT(flags, mode);
  return opened_at(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  MODE_ARGUMENT(flags, mode);
  return opened_at(AT_FDCWD, path, flags, mode);
}
