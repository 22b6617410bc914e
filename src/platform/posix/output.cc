// The files korven writes: their mode, owner and group, the temporary file,
// the writes, and the rename that puts a MEL file in place (in the order
// FAT needs when it replaces one), or the removal that discards it.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif
#include <unistd.h>

#include "platform/linux_rules.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"
#include "platform/temp_name.h"

namespace {

// The mode of a MEL file: what a new file gets (0666 less the umask, which
// the kernel applies), never more than the WAV file's own read and write
// bits, so a private recording never becomes readable by others.
mode_t mode_for(const input_file& wav) { return static_cast<mode_t>(0666 & wav.mode); }

// Gives the new file `st` describes the WAV file's owner and group where
// korven may. A group that isn't the WAV file's (the user's own, or a
// set-group-ID folder's) loses its permission bits, so that no one sees
// the MEL file who couldn't see the WAV file. Returns 1 when the file
// belongs to the WAV file's owner, 0 when it can't be given to them, -1 on
// an error.
int give_owner(int fd, struct stat* st, const input_file& wav) {
  uid_t owner = static_cast<uid_t>(wav.owner);
  gid_t group = static_cast<gid_t>(wav.group);
  if (st->st_uid == owner && st->st_gid == group) return 1;
  if (fchown(fd, owner, group) != 0 && st->st_gid != group) {
    // Not root: the group alone, where it is one of the user's.
    if (fchown(fd, static_cast<uid_t>(-1), group) != 0) {
      // The group's bits go below.
    }
  }
  if (fstat(fd, st) != 0) return -1;
  // A file system with no modes of its own files (FAT) refuses the change:
  // its files all show what its mount gives them.
  if (st->st_gid != group && (st->st_mode & 070) != 0 &&
      fchmod(fd, static_cast<mode_t>(st->st_mode & 0707)) != 0 && errno != EPERM &&
      errno != EOPNOTSUPP) {
    return -1;
  }
  return st->st_uid == owner ? 1 : 0;
}

// Renames the temporary file over `final_name` only when nothing has that
// name. Returns 0, 1 when something has, or -1 on another error. Where the
// kernel or the file system can't tell in the rename itself, a look first
// tells.
int rename_if_new(int folder_fd, const char* temp_name, const char* final_name) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (renameat2(folder_fd, temp_name, folder_fd, final_name, RENAME_NOREPLACE) == 0) return 0;
  if (errno == EEXIST) return 1;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
#endif
  struct stat existing;
  int found = name_holds(folder_fd, final_name, &existing);
  if (found != 0) return found;
  return renameat(folder_fd, temp_name, folder_fd, final_name) == 0 ? 0 : -1;
}

// Renames over an existing file. Where the file system has no journal to
// make a rename one step (FAT), the folder entry that the renamed file
// takes over is written with that file, and the old file's clusters are
// freed as soon as its last reference goes: those writes may reach the
// disk before the entry that no longer names them, and a power cut then
// leaves the name with clusters that belong to no file. So the old file is
// held until the renamed file and the folder are on stable storage; should
// that flush fail, `flush_failed` is set. Returns 0, or -1.
int replace_in_order(int folder_fd, const char* temp_name, const char* final_name,
                     const file_identity& renamed_file, bool* flush_failed) {
  int old = -1;
#if defined(__linux__) && defined(O_PATH)
  struct statfs system;
  if (fstatfs(folder_fd, &system) == 0 &&
      !renames_in_one_step(static_cast<unsigned long>(system.f_type))) {
    old = openat(folder_fd, final_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  }
#endif
  int renamed = renameat(folder_fd, temp_name, folder_fd, final_name) == 0 ? 0 : -1;
  if (old >= 0) {
    if (renamed == 0) {
      // A failure here is told once, and a later flush of the same files
      // would find nothing left to report: it is recorded now.
      bool synced = flush_written(folder_fd, final_name, renamed_file) == 0;
      if (fsync(folder_fd) != 0) synced = false;
      if (!synced) *flush_failed = true;
    }
    checked_close(old);
  }
  return renamed;
}

// Gives back the bytes of a temporary file that can't be removed, through a
// new descriptor when the file is closed already, and only while its name
// still holds it.
void empty_temporary(output_file* out) {
  int fd = fd_of(out->handle);
  if (!out->open &&
      open_written(fd_of(out->folder->handle), out->temp_name.c_str(), out->identity, true, &fd) != 1) {
    return;
  }
  if (ftruncate(fd, 0) != 0) {
    // Nothing more can be done for it.
  }
  if (!out->open) checked_close(fd);
}

}  // namespace

int create_output(const folder_handle& folder, input_file* wav, output_file* out) {
  static unsigned serial = 0;
  static const unsigned long pid = static_cast<unsigned long>(getpid());
  out->open = false;
  out->folder = &folder;
  out->temp_name.clear();
  int folder_fd = fd_of(folder.handle);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[64];
    if (!make_temporary_name(name, sizeof name, pid, serial++)) return -1;
    // The name is the handler's before the file exists, so an interrupt at
    // any moment finds what it must remove, and no signal is held back. One
    // that comes before the open finds no file of that name, or a leftover
    // of an earlier korven of the same process ID that was killed.
    if (!watch_temporary(folder_fd, name)) return -1;
    int fd = openat(folder_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC,
                    mode_for(*wav));
    if (fd < 0) {
      int error = errno;
      forget_temporary();  // whatever has the name is not ours
      if (error != EEXIST) return -1;
      continue;
    }
    watch_temporary_file(fd);
    out->handle = fd;
    out->open = true;
    out->temp_name = name;
    // Before any sample is written: the owner and group, where they differ.
    struct stat st;
    int owner = fstat(fd, &st) == 0 ? give_owner(fd, &st, *wav) : -1;
    if (owner < 0) {
      discard_output(out);
      return -1;
    }
    out->identity = identity_from(st);
    out->owner_matches = owner == 1;
    out->flush_failed = false;
    return 0;
  }
  return -1;
}

int write_output(output_file* out, const void* buffer, size_t size) {
  const char* p = static_cast<const char*>(buffer);
  while (size > 0) {
    ssize_t n = write(fd_of(out->handle), p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

commit_result commit_output(output_file* out, const char* final_name) {
  int folder_fd = fd_of(out->folder->handle);
  int fd = fd_of(out->handle);
  out->open = false;
  watch_temporary_file(-1);
  if (checked_close(fd) != 0) return commit_write_failed;
  // An interrupt between the rename and the end of the temporary name's
  // record finds no file of that name left: nothing lost.
  const char* temp_name = out->temp_name.c_str();
  int renamed = rename_if_new(folder_fd, temp_name, final_name);
  if (renamed == 1) {
    // A MEL file that replaces another is on stable storage before the
    // rename: otherwise a power cut soon after may leave the name with
    // neither the old file nor the new one. A new name costs nothing more.
    if (flush_written(folder_fd, temp_name, out->identity) != 0) return commit_write_failed;
    renamed = replace_in_order(folder_fd, temp_name, final_name, out->identity, &out->flush_failed);
  }
  if (renamed != 0) return commit_rename_failed;
  forget_temporary();
  out->temp_name.clear();
  return commit_done;
}

void discard_output(output_file* out) {
  if (!out->temp_name.empty()) {
    if (unlinkat(fd_of(out->folder->handle), out->temp_name.c_str(), 0) != 0 && errno != ENOENT) {
      empty_temporary(out);
    }
    forget_temporary();
    out->temp_name.clear();
  }
  if (out->open) {
    out->open = false;
    watch_temporary_file(-1);
    checked_close(fd_of(out->handle));
  }
}
