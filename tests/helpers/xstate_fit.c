// Loaded with LD_PRELOAD into a user-mode Linux kernel whose idea of the
// XSAVE area is smaller than this machine's (a CPU with AVX-512 or AMX state
// past the legacy area, the header and AVX): the host kernel reads and sets
// a traced process's NT_X86_XSTATE register set only whole, and refuses a
// setting of any other length (EFAULT), so every program the user-mode
// kernel starts dies. This fits its requests to the host's size:
//
// - a reading of the set reads the whole area and hands back the caller's
//   length of it;
// - a setting lays the caller's bytes (legacy area, header, the components
//   the caller knows) over the whole area and sets that. The rest (the
//   components past the caller's length) is what the host last read for the
//   same caller buffer and process, or else that process's current state.
//   The caller keeps one buffer for each of its threads, and so each of them
//   keeps its own wider registers across a switch of threads in one host
//   process.
//
//   LD_PRELOAD=.../libxstate_fit.so linux ...
#define _GNU_SOURCE
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/uio.h>

#ifndef NT_X86_XSTATE
#define NT_X86_XSTATE 0x202
#endif

typedef long (*ptrace_fn)(enum __ptrace_request, ...);

static ptrace_fn real_ptrace;

// The whole area's length, once learnt (0: not yet; -1: can't be learnt, and
// every request goes through as it is).
static long full_size;

// The areas last read or set, one slot per caller buffer (its address hashed;
// a buffer whose slot another took since falls back on the current state).
enum { SLOTS = 1024 };
struct slot {
  const void* buffer;
  pid_t pid;
};
static struct slot slots[SLOTS];
static unsigned char* areas;

__attribute__((constructor)) static void find_real_ptrace(void) {
  real_ptrace = (ptrace_fn)dlsym(RTLD_NEXT, "ptrace");
}

// The host's length of the area, read from `pid`'s set: a reading hands back
// the length it filled. Returns it, or -1 when it can't be learnt.
static long learn_full_size(pid_t pid) {
  const size_t probe = 1 << 16;
  void* buffer = mmap(NULL, probe, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (buffer == MAP_FAILED) return -1;
  struct iovec iov = {buffer, probe};
  long size = -1;
  if (real_ptrace(PTRACE_GETREGSET, pid, (void*)NT_X86_XSTATE, &iov) == 0 && iov.iov_len < probe) {
    size = (long)iov.iov_len;
  }
  munmap(buffer, probe);
  if (size > 0) {
    void* table = mmap(NULL, (size_t)size * SLOTS, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (table == MAP_FAILED) return -1;
    areas = table;
  }
  return size;
}

static unsigned slot_of(const void* buffer) {
  uintptr_t key = (uintptr_t)buffer;
  key ^= key >> 17;
  key *= 0x9e3779b97f4a7c15u;
  return (unsigned)(key >> 40) % SLOTS;
}

// Reads `pid`'s whole area into slot `n`, marks it `buffer`'s. Returns the
// request's result.
static long read_whole(pid_t pid, unsigned n, const void* buffer) {
  struct iovec whole = {areas + (size_t)n * full_size, (size_t)full_size};
  slots[n].buffer = NULL;
  long result = real_ptrace(PTRACE_GETREGSET, pid, (void*)NT_X86_XSTATE, &whole);
  if (result == 0) {
    slots[n].buffer = buffer;
    slots[n].pid = pid;
  }
  return result;
}

static long fit(enum __ptrace_request request, pid_t pid, struct iovec* iov) {
  if (full_size == 0) full_size = learn_full_size(pid);
  if (full_size < 0 || iov == NULL || iov->iov_len >= (size_t)full_size || iov->iov_len % 8 != 0) {
    return real_ptrace(request, pid, (void*)NT_X86_XSTATE, iov);
  }
  unsigned n = slot_of(iov->iov_base);
  unsigned char* area = areas + (size_t)n * full_size;
  if (request == PTRACE_GETREGSET) {
    long result = read_whole(pid, n, iov->iov_base);
    if (result == 0) memcpy(iov->iov_base, area, iov->iov_len);
    return result;
  }
  if (slots[n].buffer != iov->iov_base || slots[n].pid != pid) {
    long result = read_whole(pid, n, iov->iov_base);
    if (result != 0) return result;
  }
  memcpy(area, iov->iov_base, iov->iov_len);
  struct iovec whole = {area, (size_t)full_size};
  long result = real_ptrace(PTRACE_SETREGSET, pid, (void*)NT_X86_XSTATE, &whole);
  if (result != 0) slots[n].buffer = NULL;  // the host's state is not known to be this
  return result;
}

long ptrace(enum __ptrace_request request, ...) {
  va_list args;
  va_start(args, request);
  pid_t pid = va_arg(args, pid_t);
  void* addr = va_arg(args, void*);
  void* data = va_arg(args, void*);
  va_end(args);
  if (real_ptrace == NULL) find_real_ptrace();
  if (real_ptrace == NULL) {
    errno = ENOSYS;
    return -1;
  }
  if ((request == PTRACE_GETREGSET || request == PTRACE_SETREGSET) && (uintptr_t)addr == NT_X86_XSTATE) {
    return fit(request, pid, data);
  }
  return real_ptrace(request, pid, addr, data);
}
