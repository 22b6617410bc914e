// Runs a command with one system call failing with a given error, as a
// sandbox, an older kernel, a failing disk or an exhausted limit makes it
// fail:
//
//   deny_syscall NAME ERROR [count=N] [fd=GLOB] [name=GLOB] [nth=K] COMMAND [ARGUMENT...]
//
// NAME is one of the calls in the table below, ERROR a name such as ENOSYS,
// or, for write, SHORT: the write writes the first half of its bytes (the
// larger half of an odd count, and so a single byte whole) and says so, as
// a write cut short by a signal or a file system that writes less at a time
// does; the writer must write the rest itself.
// With count=N only the calls whose third argument (the byte count of a
// read or write) is N fail: a read error of one file of an unusual size,
// while every other read, the dynamic loader's among them, goes through.
// For openat the third argument is the flags: count=N then refuses the
// opens with exactly those flags (a file with no name, say), as a file
// system that can't make them does.
// The filter is a seccomp one, inherited by everything the command starts.
//
// fd=GLOB fails only the calls whose first argument is a descriptor of a
// file whose path (as /proc shows it: "/folder/name", or "... (deleted)")
// matches GLOB; name=GLOB only those whose second argument is a name
// matching GLOB (openat's, newfstatat's, unlinkat's, the old name of
// linkat and renameat2). nth=K fails only the Kth of the calls that match,
// counted from the command's start, and lets the others through. With any
// of them the calls are handed to this program, which stays as the
// command's parent, decides each, and ends as the command ended (by its
// signal, too).
#include <errno.h>
#include <fnmatch.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "descriptor_carrier.h"

namespace {

struct named {
  const char* name;
  long value;
};

const named calls[] = {
    {"syncfs", SYS_syncfs},     {"fsync", SYS_fsync},
    {"splice", SYS_splice},     {"copy_file_range", SYS_copy_file_range},
    {"sendfile", SYS_sendfile}, {"fcntl", SYS_fcntl},
    {"read", SYS_read},         {"renameat2", SYS_renameat2},
    {"linkat", SYS_linkat},     {"openat", SYS_openat},
    {"close", SYS_close},       {"fstatfs", SYS_fstatfs},
    {"fsetxattr", SYS_fsetxattr}, {"fremovexattr", SYS_fremovexattr},
    {"unlinkat", SYS_unlinkat}, {"fchown", SYS_fchown},
    {"fchmod", SYS_fchmod},     {"ftruncate", SYS_ftruncate},
    {"newfstatat", SYS_newfstatat}, {"write", SYS_write},
    {"fgetxattr", SYS_fgetxattr}, {"clone3", SYS_clone3},
    {"clone", SYS_clone},
};

const named errors[] = {
    {"ENOSYS", ENOSYS}, {"EPERM", EPERM},   {"EIO", EIO},
    {"EINVAL", EINVAL}, {"EXDEV", EXDEV},   {"EOPNOTSUPP", EOPNOTSUPP},
    {"ENOSPC", ENOSPC}, {"EAGAIN", EAGAIN}, {"EMFILE", EMFILE},
    {"ENFILE", ENFILE}, {"EACCES", EACCES}, {"ELOOP", ELOOP},
    {"EISDIR", EISDIR}, {"ENOENT", ENOENT}, {"EROFS", EROFS},
    {"EDQUOT", EDQUOT}, {"SHORT", 0},
};

long find(const named* table, size_t count, const char* name) {
  for (size_t i = 0; i < count; ++i) {
    if (strcmp(table[i].name, name) == 0) return table[i].value;
  }
  return -1;
}

#if defined(__x86_64__)
const unsigned this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
const unsigned this_arch = AUDIT_ARCH_AARCH64;
#else
#error "deny_syscall knows only x86_64 and aarch64"
#endif

// Which of the calls handed over fail.
struct choice {
  const char* fd_glob;
  const char* name_glob;
  unsigned long nth;  // 0: every one that matches
  unsigned long matched;
};

// The string of at most `size` bytes at `address` in process `pid`.
bool read_string(pid_t pid, unsigned long long address, char* text, size_t size) {
  struct iovec local = {text, size - 1};
  struct iovec remote = {reinterpret_cast<void*>(address), size - 1};
  ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  if (n <= 0) {
    // A name near the end of a mapping: a byte at a time.
    n = 0;
    while (static_cast<size_t>(n) < size - 1) {
      struct iovec one_local = {text + n, 1};
      struct iovec one_remote = {reinterpret_cast<void*>(address + n), 1};
      if (process_vm_readv(pid, &one_local, 1, &one_remote, 1, 0) != 1) break;
      if (text[n++] == '\0') break;
    }
    if (n == 0) return false;
  }
  text[n] = '\0';
  return true;
}

bool matches(choice* c, const struct seccomp_notif& call) {
  pid_t pid = static_cast<pid_t>(call.pid);
  if (c->fd_glob) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/%d/fd/%d", pid, static_cast<int>(call.data.args[0]));
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0) return false;
    path[n] = '\0';
    if (fnmatch(c->fd_glob, path, 0) != 0) return false;
  }
  if (c->name_glob) {
    char name[4096];
    if (!read_string(pid, call.data.args[1], name, sizeof name) || fnmatch(c->name_glob, name, 0) != 0) {
      return false;
    }
  }
  ++c->matched;
  return c->nth == 0 || c->matched == c->nth;
}

// Writes the first half of the bytes that the write `call` was given, to
// its descriptor, itself: through a copy of the descriptor, which shares its
// file offset. Returns what was written, or -1 with errno set.
long write_half(const struct seccomp_notif& call) {
  pid_t pid = static_cast<pid_t>(call.pid);
  size_t half = (static_cast<size_t>(call.data.args[2]) + 1) / 2;
  static char bytes[1 << 20];
  if (half > sizeof bytes) half = sizeof bytes;
  struct iovec local = {bytes, half};
  struct iovec remote = {reinterpret_cast<void*>(call.data.args[1]), half};
  if (half > 0 && process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(half)) return -1;
  int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return -1;
  int fd = static_cast<int>(syscall(SYS_pidfd_getfd, process, static_cast<int>(call.data.args[0]), 0));
  int error = errno;
  close(process);
  if (fd < 0) {
    errno = error;
    return -1;
  }
  ssize_t n = write(fd, bytes, half);
  error = errno;
  close(fd);
  errno = error;
  return n;
}

// Receives the listener from the child, decides every call it hands over
// until the child ends, and ends as it did.
int supervise(int socket_fd, pid_t child, choice* c, long error, bool short_write) {
  int listener = receive_descriptor(socket_fd);
  close(socket_fd);
  int child_ended = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  while (listener >= 0 && child_ended >= 0) {
    struct pollfd waits[2] = {{listener, POLLIN, 0}, {child_ended, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (waits[1].revents) break;
    if (!(waits[0].revents & POLLIN)) {
      if (waits[0].revents) break;
      continue;
    }
    struct seccomp_notif call;
    memset(&call, 0, sizeof call);
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) continue;  // gone meanwhile
    struct seccomp_notif_resp answer;
    memset(&answer, 0, sizeof answer);
    answer.id = call.id;
    bool chosen = matches(c, call);  // counts the call: asked once
    if (chosen && short_write) {
      long n = write_half(call);
      if (n >= 0) {
        answer.val = n;
      } else {
        answer.error = -errno;
      }
    } else if (chosen) {
      answer.error = -static_cast<int>(error);
    } else {
      answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    }
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
  }
  int status;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 2;
  }
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage = "usage: deny_syscall NAME ERROR|SHORT [count=N] [fd=GLOB] [name=GLOB] [nth=K] COMMAND [ARGUMENT...]\n";
  if (argc < 4) {
    fprintf(stderr, "%s", usage);
    return 2;
  }
  int command = 3;
  bool by_count = false;
  unsigned count = 0;
  choice c = {nullptr, nullptr, 0, 0};
  for (; command < argc; ++command) {
    const char* option = argv[command];
    if (strncmp(option, "count=", 6) == 0) {
      by_count = true;
      count = static_cast<unsigned>(strtoul(option + 6, nullptr, 10));
    } else if (strncmp(option, "fd=", 3) == 0) {
      c.fd_glob = option + 3;
    } else if (strncmp(option, "name=", 5) == 0) {
      c.name_glob = option + 5;
    } else if (strncmp(option, "nth=", 4) == 0) {
      c.nth = strtoul(option + 4, nullptr, 10);
    } else {
      break;
    }
  }
  if (command >= argc) {
    fprintf(stderr, "%s", usage);
    return 2;
  }
  long call = find(calls, sizeof calls / sizeof calls[0], argv[1]);
  long error = find(errors, sizeof errors / sizeof errors[0], argv[2]);
  if (call < 0 || error < 0) {
    fprintf(stderr, "deny_syscall: unknown call %s or error %s\n", argv[1], argv[2]);
    return 2;
  }
  // A short write is the helper's own: every one it makes is handed over.
  bool short_write = strcmp(argv[2], "SHORT") == 0;
  if (short_write && call != SYS_write) {
    fprintf(stderr, "deny_syscall: SHORT is for write\n");
    return 2;
  }
  bool supervised = c.fd_glob || c.name_glob || c.nth || short_write;
  const unsigned matched = supervised ? SECCOMP_RET_USER_NOTIF
                                      : SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA);
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 4),
      // The low half of the third argument (little-endian), when asked for.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args) + 2 * sizeof(__u64)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, count, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JA, by_count ? 1u : 0u, 0, 0),
      BPF_STMT(BPF_RET | BPF_K, matched),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (supervised) {
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
      perror("deny_syscall: socketpair");
      return 2;
    }
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
      perror("deny_syscall: fork");
      return 2;
    }
    if (child > 0) {
      close(sockets[1]);
      return supervise(sockets[0], child, &c, error, short_write);
    }
    close(sockets[0]);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(2);
    int listener = static_cast<int>(
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
    // The socket is closed by the exec that follows: a close of the
    // child's own would be a call handed over.
    if (listener < 0 || !send_descriptor(sockets[1], listener)) {
      perror("deny_syscall: seccomp");
      _exit(2);
    }
    execvp(argv[command], argv + command);
    perror("deny_syscall: exec");
    _exit(2);
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    perror("deny_syscall: seccomp");
    return 2;
  }
  execvp(argv[command], argv + command);
  perror("deny_syscall: exec");
  return 2;
}
