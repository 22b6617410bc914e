// Opens every temporary file of korven's in a folder the moment it appears,
// as another user spinning on the folder would, and keeps what it opened.
// Once standard input ends, it reads each file it holds to its end and
// prints how many it opened and how many bytes they held.
//
//   open_as_created FOLDER < control-pipe
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

enum { max_held = 65536 };
static int held[max_held];
static int held_count = 0;

static void open_new(int folder, const char* name) {
  if (strncmp(name, ".korven-", 8) != 0 || held_count == max_held) return;
  int fd = openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) held[held_count++] = fd;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int folder = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int watch = inotify_init1(IN_CLOEXEC);
  if (folder < 0 || watch < 0 || inotify_add_watch(watch, argv[1], IN_CREATE) < 0) return 2;
  // Ready: the test starts korven once it reads this line.
  printf("watching\n");
  fflush(stdout);
  char events[65536] __attribute__((aligned(__alignof__(struct inotify_event))));
  struct pollfd fds[2] = {{watch, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      ssize_t n = read(watch, events, sizeof events);
      for (char* p = events; n > 0 && p < events + n;) {
        struct inotify_event* event = (struct inotify_event*)p;
        if (event->len > 0) open_new(folder, event->name);
        p += sizeof *event + event->len;
      }
      continue;
    }
    if (fds[1].revents) break;
  }
  long long bytes = 0;
  char buffer[65536];
  for (int i = 0; i < held_count; ++i) {
    ssize_t n;
    while ((n = read(held[i], buffer, sizeof buffer)) > 0) bytes += n;
  }
  printf("opened %d, read %lld\n", held_count, bytes);
  return 0;
}
