// The copy inside the kernel: the samples spliced through a pipe from the
// WAV file's page cache into the MEL file's.

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/copy_bound.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"

namespace {

uint64_t in_kernel_bound = UINT64_MAX;

#if defined(__linux__)
// The bytes go from the WAV file's page cache into a pipe and from the pipe
// into the MEL file's, inside the kernel: one copy instead of two, and one
// pair of calls for each MiB instead of one for each 64 KiB. copy_file_range
// would take no pipe, but for two files whose bytes lie at different offsets
// within a page (44 against 24) it runs through a small pipe of the kernel's
// own, and measured here it was no faster than read and write. The pipe is
// made once for the run; smaller ones measured slower, and larger ones are
// over what an ordinary user may have (/proc/sys/fs/pipe-max-size).
const int copy_pipe_size = 1 << 20;
int copy_pipe[2] = {-1, -1};
bool copy_pipe_refused = false;  // this system gives no such pipe: no more tries

// Bytes left in the pipe after a failure belong to no file: a new pipe for
// the next copy.
void drop_copy_pipe() {
  close(copy_pipe[0]);
  close(copy_pipe[1]);
  copy_pipe[0] = copy_pipe[1] = -1;
}

bool have_copy_pipe() {
  if (copy_pipe[0] >= 0) return true;
  if (copy_pipe_refused) return false;
  if (pipe2(copy_pipe, O_CLOEXEC) != 0) {
    copy_pipe[0] = copy_pipe[1] = -1;
    copy_pipe_refused = true;
    return false;
  }
  if (fcntl(copy_pipe[1], F_SETPIPE_SZ, copy_pipe_size) < copy_pipe_size) {
    copy_pipe_refused = true;  // over the user's limit of pipe memory, say
    drop_copy_pipe();
    return false;
  }
  return true;
}

// A file system or kernel that can't move these bytes: the loop of plain
// reads and writes will.
bool refused(int error) {
  return error == EINVAL || error == ENOSYS || error == EXDEV || error == EOPNOTSUPP ||
         error == ENOTSUP;
}

// Moves the `count` bytes in the pipe to the output. Returns copy_done, or
// the failure with the pipe dropped and, when the output refuses splicing,
// the input moved back to the first byte that didn't reach it.
copy_result drain_copy_pipe(int in, int out, size_t count, uint64_t* copied) {
  while (count > 0) {
    ssize_t n = splice(copy_pipe[0], nullptr, out, nullptr, count, SPLICE_F_MOVE);
    if (n > 0) {
      count -= static_cast<size_t>(n);
      *copied += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    int error = n < 0 ? errno : EIO;
    drop_copy_pipe();
    if (!refused(error)) return copy_write_failed;
    return lseek(in, -static_cast<off_t>(count), SEEK_CUR) >= 0 ? copy_unsupported
                                                                  : copy_read_failed;
  }
  return copy_done;
}
#endif

}  // namespace

copy_result copy_in_kernel(input_file* in, output_file* out, uint64_t limit, uint64_t* copied) {
#if defined(__linux__)
  bool bounded = limit > in_kernel_bound;
  if (bounded) limit = in_kernel_bound;
  if (limit > 0 && !have_copy_pipe()) return copy_unsupported;
  int in_fd = fd_of(in->handle);
  int out_fd = fd_of(out->handle);
  while (limit > 0) {
    size_t chunk = limit < copy_pipe_size ? static_cast<size_t>(limit) : copy_pipe_size;
    ssize_t n = splice(in_fd, nullptr, copy_pipe[1], nullptr, chunk, SPLICE_F_MOVE);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without this retry the loop's reads, which wait as this does,
      // would copy the rest: only the speed tells, no test of a user's.
      if (errno == EAGAIN && make_input_blocking(in_fd)) continue;
      // A file that still won't wait is left to the loop's reads.
      return refused(errno) || errno == EAGAIN ? copy_unsupported : copy_read_failed;
    }
    if (n == 0) return copy_done;  // the input's end
    copy_result drained = drain_copy_pipe(in_fd, out_fd, static_cast<size_t>(n), copied);
    if (drained != copy_done) return drained;
    limit -= static_cast<uint64_t>(n);
  }
  return bounded ? copy_unsupported : copy_done;
#else
  // Untested systems: the caller's loop of reads and writes copies.
  (void)in;
  (void)out;
  (void)limit;
  (void)copied;
  return copy_unsupported;
#endif
}

void bound_in_kernel_copy(uint64_t bytes) { in_kernel_bound = bytes; }
