// Runs a command with one system call failing with a given error, as a
// sandbox or an older kernel makes it fail:
//
//   deny_syscall NAME ERROR [count=N] COMMAND [ARGUMENT...]
//
// NAME is one of the calls in the table below, ERROR a name such as ENOSYS.
// With count=N only the calls whose third argument (the byte count of a
// read or write) is N fail: a read error of one file of an unusual size,
// while every other read, the dynamic loader's among them, goes through.
// For openat the third argument is the flags: count=N then refuses the
// opens with exactly those flags (a file with no name, say), as a file
// system that can't make them does.
// The filter is a seccomp one, inherited by everything the command starts.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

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
};

const named errors[] = {
    {"ENOSYS", ENOSYS}, {"EPERM", EPERM},   {"EIO", EIO},
    {"EINVAL", EINVAL}, {"EXDEV", EXDEV},   {"EOPNOTSUPP", EOPNOTSUPP},
    {"ENOSPC", ENOSPC}, {"EAGAIN", EAGAIN},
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: deny_syscall NAME ERROR [count=N] COMMAND [ARGUMENT...]\n");
    return 2;
  }
  int command = 3;
  bool by_count = false;
  unsigned count = 0;
  if (strncmp(argv[3], "count=", 6) == 0) {
    by_count = true;
    count = static_cast<unsigned>(strtoul(argv[3] + 6, nullptr, 10));
    command = 4;
    if (argc < 5) return 2;
  }
  long call = find(calls, sizeof calls / sizeof calls[0], argv[1]);
  long error = find(errors, sizeof errors / sizeof errors[0], argv[2]);
  if (call < 0 || error < 0) {
    fprintf(stderr, "deny_syscall: unknown call %s or error %s\n", argv[1], argv[2]);
    return 2;
  }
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
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    perror("deny_syscall: seccomp");
    return 2;
  }
  execvp(argv[command], argv + command);
  perror("deny_syscall: exec");
  return 2;
}
