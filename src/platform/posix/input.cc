// The files korven reads: the rule for links, the file systems of the
// kernel's, the one look-then-open that reading and deleting a WAV file
// share, and the reads.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif
#include <unistd.h>

#include "platform/linux_rules.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"

namespace {

int64_t nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The user running korven may follow a link only when it is theirs or
// belongs to the owner of what it points to, as Linux lets a link be
// followed in a folder that anyone may write to: another user's link can't
// lead korven to a file that user could not read.
bool may_follow(const struct stat& link, const struct stat& target) {
  static const uid_t user = geteuid();  // the process's, which never changes
  return link.st_uid == user || link.st_uid == target.st_uid;
}

#if defined(__linux__)
// What was last learnt of a device other than the folder's: a WAV file
// reached by a link may lie elsewhere, and those of a batch mostly on one,
// whose file system is asked for once.
dev_t last_device;
int last_device_is_kernels = -1;

// Whether the file that `st` describes lies on a file system of the
// kernel's, as far as known without asking: 1 or 0, -1 when unknown. One on
// the folder's own device lies on the folder's file system, learnt when the
// folder was opened.
int known_kernel_file_system(const folder_handle& folder, const struct stat& st) {
  if (folder.file_system != 0 && static_cast<uint64_t>(st.st_dev) == folder.identity.volume)
    return is_kernel_file_system(static_cast<unsigned long>(folder.file_system)) ? 1 : 0;
  if (last_device_is_kernels >= 0 && st.st_dev == last_device) return last_device_is_kernels;
  return -1;
}

// Whether the file that `fd` (of any kind, an O_PATH one too) refers to,
// which `st` describes, lies on a file system of the kernel's.
bool kernel_file_system_of(const folder_handle& folder, int fd, const struct stat& st) {
  int known = known_kernel_file_system(folder, st);
  if (known >= 0) return known == 1;
  struct statfs system;
  if (fstatfs(fd, &system) != 0) return true;  // nothing known: no recording
  last_device = st.st_dev;
  last_device_is_kernels = is_kernel_file_system(static_cast<unsigned long>(system.f_type)) ? 1 : 0;
  return last_device_is_kernels == 1;
}
#endif

// Tells, before the file is opened (opening a file of the kernel's can have
// effects of its own), whether `name` in the folder, a regular file that
// `st` describes, lies on a file system of the kernel's.
bool on_kernel_file_system(const folder_handle& folder, const char* name, const struct stat& st) {
#if defined(__linux__) && defined(O_PATH)
  int known = known_kernel_file_system(folder, st);
  if (known >= 0) return known == 1;
  // A descriptor that only names the file: its own open is not called.
  int fd = openat(fd_of(folder.handle), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return true;
  struct stat named;
  bool kernel = fstat(fd, &named) != 0 || !same_file(identity_from(named), identity_from(st)) ||
                kernel_file_system_of(folder, fd, named);
  checked_close(fd);
  return kernel;
#else
  // Untested systems: no file system of theirs is known to be the kernel's.
  (void)folder;
  (void)name;
  (void)st;
  return false;
#endif
}

// O_NONBLOCK: should a FIFO take the file's place between the look and the
// open, the open doesn't wait for a writer, and the check after it turns
// it away. The flag stays: Linux ignores it for a regular file, and a file
// system of a user's own (FUSE) that doesn't has it cleared at its first
// refusal.
const int read_flags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

// Opens for reading the regular file that the link `name` in the folder
// (which `link` describes) leads to, when korven's user may follow it
// there, it is no file of the kernel's, and it is `expected` when given;
// fills `st` with what the link leads to. What it leads to is looked at
// through a descriptor that only names it, and that very file is then
// opened through /proc, never by its name again: a link or file changed
// between the look and the open can't bring a device or another user's
// file in. Without the kernel's /proc a link is refused. Returns the
// outcome.
look_outcome open_through_link(const folder_handle& folder, const char* name, const struct stat& link,
                               const file_identity* expected, int* fd, struct stat* st) {
#if defined(__linux__) && defined(O_PATH)
  int path = openat(fd_of(folder.handle), name, O_PATH | O_CLOEXEC);
  if (path < 0) return look_other;  // it leads nowhere now
  look_outcome outcome = look_other;
  char self[64];
  if (fstat(path, st) == 0 && is_regular(*st) && may_follow(link, *st) &&
      (!expected || same_file(identity_from(*st), *expected)) && !kernel_file_system_of(folder, path, *st) &&
      descriptor_path(path, self, sizeof self)) {
    *fd = open(self, read_flags);
    outcome = *fd >= 0 ? look_opened : open_failed;
  }
  int error = errno;
  checked_close(path);
  errno = error;
  return outcome;
#else
  // Untested systems: without a descriptor that only names a file, the one
  // looked at can't be the one opened. A link is not followed.
  (void)folder;
  (void)name;
  (void)link;
  (void)expected;
  (void)fd;
  (void)st;
  return look_other;
#endif
}

}  // namespace

bool descriptor_path(int fd, char* path, size_t size) {
#if defined(__linux__)
  // Asked once.
  static const bool proc_is_kernels = [] {
    struct statfs system;
    return statfs("/proc/self/fd", &system) == 0 && is_proc_file_system(static_cast<unsigned long>(system.f_type));
  }();
  return proc_is_kernels && snprintf(path, size, "/proc/self/fd/%d", fd) < static_cast<int>(size);
#else
  (void)fd;
  (void)path;
  (void)size;
  return false;
#endif
}

file_state state_from(const struct stat& st) {
  file_state state;
  state.identity = identity_from(st);
  state.size = static_cast<uint64_t>(st.st_size);
#if defined(__APPLE__)
  state.modified = nanoseconds(st.st_mtimespec);
  state.changed = nanoseconds(st.st_ctimespec);
#else
  state.modified = nanoseconds(st.st_mtim);
  state.changed = nanoseconds(st.st_ctim);
#endif
  return state;
}

look_outcome open_looked_at(const folder_handle& folder, const char* name, const file_identity* expected,
                            int* fd, struct stat* st) {
  int folder_fd = fd_of(folder.handle);
  struct stat entry;
  int found = name_holds(folder_fd, name, &entry);
  if (found != 1) return found == 0 ? look_nothing : look_failed;
  look_outcome outcome;
  struct stat looked;
  if (S_ISLNK(entry.st_mode)) {
    outcome = open_through_link(folder, name, entry, expected, fd, &looked);
  } else if (!is_regular(entry) || (expected && !same_file(identity_from(entry), *expected)) ||
             on_kernel_file_system(folder, name, entry)) {
    outcome = look_other;
  } else {
    looked = entry;
    *fd = openat(folder_fd, name, read_flags | O_NOFOLLOW);
    outcome = *fd >= 0 ? look_opened : open_failed;
  }
  if (outcome == open_failed) *st = looked;
  if (outcome != look_opened) return outcome;
  // Only the file that was looked at: a link or file put in its place
  // between the look and the open is turned away.
  if (fstat(*fd, st) != 0 || !is_regular(*st) || !same_file(identity_from(*st), identity_from(looked))) {
    checked_close(*fd);
    return look_other;
  }
  return look_opened;
}

int open_input(const folder_handle& folder, const char* name, input_file* in, file_state* state) {
  int fd;
  struct stat opened;
  if (open_looked_at(folder, name, nullptr, &fd, &opened) != look_opened) return -1;
  in->handle = fd;
  in->mode = static_cast<uint32_t>(opened.st_mode);
  in->owner = static_cast<uint32_t>(opened.st_uid);
  in->group = static_cast<uint32_t>(opened.st_gid);
  *state = state_from(opened);
  return 0;
}

bool make_input_blocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

long read_input(input_file* in, void* buffer, unsigned size) {
  int fd = fd_of(in->handle);
  for (;;) {
    ssize_t n = read(fd, buffer, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN && make_input_blocking(fd)) continue;
    return -1;
  }
}

int seek_input(input_file* in, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return -1;
  return lseek(fd_of(in->handle), static_cast<off_t>(offset), SEEK_SET) < 0 ? -1 : 0;
}

int state_of_input(input_file* in, file_state* state) {
  struct stat st;
  if (fstat(fd_of(in->handle), &st) != 0) return -1;
  *state = state_from(st);
  return 0;
}

void close_input(input_file* in) { checked_close(fd_of(in->handle)); }
