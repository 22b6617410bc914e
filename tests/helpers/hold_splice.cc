// Runs a command and holds it inside its in-kernel copy of one file, until
// told to go on: a test then acts while the copy is certainly under way,
// however busy the machine, instead of racing a big copy to its end.
//
//   hold_splice [--call fsync] NAME FD COMMAND [ARGUMENT...]
//
// The first splice (or, with --call fsync, the first fsync) whose first
// argument is a descriptor of a file named NAME (the last part of its
// path; a NAME ending in '*' is any name that begins with what comes
// before it) waits; the helper then writes "held\n"
// to descriptor FD (one end of a socket pair), and lets that call and every
// later one go on once it reads a byte, or the end of input, from FD. A
// signal that the command doesn't ignore ends the wait as it ends any
// other: its handler runs.
//
// COMMAND runs in this very process, so it keeps the process ID the test
// started. What answers its calls is a child process, which a seccomp
// filter's listener tells of each splice; it keeps no descriptor of the
// command's but the listener and FD, and ends once the command has.
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "descriptor_carrier.h"

namespace {

#if defined(__x86_64__)
const unsigned this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
const unsigned this_arch = AUDIT_ARCH_AARCH64;
#else
#error "hold_splice knows only x86_64 and aarch64"
#endif

// Whether descriptor `fd` of process `pid` is a file named `name`.
bool names(unsigned pid, unsigned long long fd, const char* name) {
  char link[64];
  snprintf(link, sizeof link, "/proc/%u/fd/%llu", pid, fd);
  char path[4096];
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0) return false;
  path[n] = '\0';
  const char* slash = strrchr(path, '/');
  const char* last = slash ? slash + 1 : path;
  size_t length = strlen(name);
  if (length > 0 && name[length - 1] == '*') return strncmp(last, name, length - 1) == 0;
  return strcmp(last, name) == 0;
}

// Answers the listener's notifications until the command is gone: each
// call goes on at once, but the first one of `name`, which waits for `fd`.
[[noreturn]] void supervise(int listener, int fd, const char* name) {
  bool held = false;
  for (;;) {
    struct pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    if (!(p.revents & POLLIN)) _exit(0);  // the command has ended
    struct seccomp_notif call;
    memset(&call, 0, sizeof call);
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      _exit(1);
    }
    if (!held && names(call.pid, call.data.args[0], name) &&
        ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &call.id) == 0) {
      held = true;
      if (write(fd, "held\n", 5) == 5) {
        char go;
        while (read(fd, &go, 1) < 0 && errno == EINTR) {
        }
      }
    }
    struct seccomp_notif_resp answer;
    memset(&answer, 0, sizeof answer);
    answer.id = call.id;
    answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    // ENOENT: a signal ended the call meanwhile.
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A Windows program under wine flushes a file with fsync: that call is
  // held instead, for the moment between its flush and what follows.
  long held_call = SYS_splice;
  bool known_call = true;
  if (argc > 2 && strcmp(argv[1], "--call") == 0) {
    known_call = strcmp(argv[2], "fsync") == 0;
    held_call = SYS_fsync;
    argc -= 2;
    argv += 2;
  }
  if (argc < 4 || !known_call) {
    fprintf(stderr, "usage: hold_splice [--call fsync] NAME FD COMMAND [ARGUMENT...]\n");
    return 2;
  }
  const char* name = argv[1];
  int fd = atoi(argv[2]);
  int carrier[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, carrier) != 0) {
    perror("hold_splice: socketpair");
    return 2;
  }
  // The child that answers is made before the filter: a task under the
  // filter would keep its listener from ever telling that the command ended.
  pid_t child = fork();
  if (child < 0) {
    perror("hold_splice: fork");
    return 2;
  }
  if (child == 0) {
    // Nothing of the command's stays open here: its output ends when it does.
    struct rlimit limit;
    int top = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                  ? static_cast<int>(limit.rlim_cur)
                  : 65536;
    for (int other = 0; other < top; ++other) {
      if (other != carrier[1] && other != fd) close(other);
    }
    int listener = receive_descriptor(carrier[1]);
    close(carrier[1]);
    if (listener < 0) _exit(1);
    supervise(listener, fd, name);
  }
  close(carrier[1]);
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(held_call), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    perror("hold_splice: no_new_privs");
    return 2;
  }
  int listener = static_cast<int>(
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
  if (listener < 0 || !send_descriptor(carrier[0], listener)) {
    perror("hold_splice: seccomp");
    return 2;
  }
  close(listener);
  close(carrier[0]);
  close(fd);
  execvp(argv[3], argv + 3);
  perror("hold_splice: exec");
  return 2;
}
