// Loaded with LD_PRELOAD into korven, makes each splice() take a while, as
// a slow card reader makes a copy take minutes: SLOW_SPLICE_US microseconds
// before each call.
//
//   SLOW_SPLICE_US=N LD_PRELOAD=.../libslow_splice.so korven ...
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>

ssize_t splice(int in, loff_t* in_offset, int out, loff_t* out_offset, size_t size, unsigned flags) {
  static ssize_t (*real)(int, loff_t*, int, loff_t*, size_t, unsigned) = NULL;
  if (!real) real = (ssize_t(*)(int, loff_t*, int, loff_t*, size_t, unsigned))dlsym(RTLD_NEXT, "splice");
  const char* delay = getenv("SLOW_SPLICE_US");
  long us = delay ? strtol(delay, NULL, 10) : 0;
  struct timespec pause = {us / 1000000, (us % 1000000) * 1000};
  while (us > 0 && nanosleep(&pause, &pause) != 0) {
  }
  return real(in, in_offset, out, out_offset, size, flags);
}
