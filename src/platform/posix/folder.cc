// Folders: opening and holding them, and what a name of one holds.

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include "platform/platform.h"
#include "platform/posix/posix.h"

int name_holds(int folder_fd, const char* name, struct stat* st) {
  if (fstatat(folder_fd, name, st, AT_SYMLINK_NOFOLLOW) == 0) return 1;
  return (errno == ENOENT || errno == ENOTDIR) ? 0 : -1;
}

int open_folder(const char* folder, folder_handle* opened) {
  opened->handle = -1;
  opened->path.clear();
  // None means the working directory.
  int fd = open(folder[0] == '\0' ? "." : folder, O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    checked_close(fd);
    return -1;
  }
  opened->handle = fd;
  opened->identity = identity_from(st);
  // What the folder's file system does for a flush, a rename or a file with
  // no name is asked of its type, which stays what it is while the folder
  // is held.
  opened->file_system = 0;
#if defined(__linux__)
  struct statfs system;
  if (fstatfs(fd, &system) == 0) opened->file_system = static_cast<uint64_t>(system.f_type);
#endif
  return 0;
}

void close_folder(folder_handle* folder) {
  if (folder->handle >= 0) {
    end_flush_of(fd_of(folder->handle));
    checked_close(fd_of(folder->handle));
  }
  folder->handle = -1;
}

size_t folders_to_hold() {
  // A quarter of the descriptors, the rest left for the files of a
  // conversion, the copy's pipe and a round of flushes; 64 at most.
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 64;
  rlim_t quarter = limit.rlim_cur / 4;
  return quarter < 1 ? 1 : quarter > 64 ? 64 : static_cast<size_t>(quarter);
}

int identity_of(const folder_handle& folder, const char* name, file_identity* id) {
  struct stat st;
  int found = name_holds(fd_of(folder.handle), name, &st);
  if (found == 1) *id = identity_from(st);
  return found;
}

int target_identity_of(const folder_handle& folder, const char* name, file_identity* id) {
  struct stat st;
  if (fstatat(fd_of(folder.handle), name, &st, 0) != 0) {
    return (errno == ENOENT || errno == ENOTDIR) ? 0 : -1;
  }
  *id = identity_from(st);
  return 1;
}
