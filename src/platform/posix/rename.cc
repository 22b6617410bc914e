// Putting a written file in place: the rename that takes a name only while
// it names nothing, and what replacing an old MEL file takes (its flush
// first, and the order that a file system without a journal needs).

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux_rules.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"

namespace {

// Renames the temporary file over `final_name` only when nothing has that
// name. Returns 0, 1 when something has, or -1 on another error. Where the
// kernel or the file system can't tell in the rename itself (FUSE, kernels
// before 3.15), a hard link under the final name tells in one step too,
// and only where there are no hard links (FAT) does a look come first,
// which leaves a moment between the look and the rename.
int rename_if_new(int folder_fd, const char* temp_name, const char* final_name) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (renameat2(folder_fd, temp_name, folder_fd, final_name, RENAME_NOREPLACE) == 0) return 0;
  if (errno == EEXIST) return 1;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
#endif
  if (linkat(folder_fd, temp_name, folder_fd, final_name, 0) == 0) {
    // The final name is the file's now, whatever becomes of the temporary
    // one: an interrupt from here on removes that name alone, and should
    // it stay, it is a second name of the MEL file, never taken for a
    // recording.
    if (unlinkat(folder_fd, temp_name, 0) != 0) {
      // Nothing more can be done for it.
    }
    return 0;
  }
  if (errno == EEXIST) return 1;
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK &&
      errno != EXDEV) {
    return -1;
  }
  struct stat existing;
  int found = name_holds(folder_fd, final_name, &existing);
  if (found != 0) return found;
  return renameat(folder_fd, temp_name, folder_fd, final_name) == 0 ? 0 : -1;
}

#if defined(__linux__) && defined(O_PATH)
// A descriptor that only names a file (O_PATH) is nothing to a FUSE server:
// ntfs-3g frees a file renamed over at once, with the same batch of writes
// as the rename's own. A file that is open there is kept, under a hidden
// name, until it is closed. So on FUSE the old file, when it is a regular
// one, is opened for reading through the descriptor that named it, never
// by its name again. Returns the descriptor to hold: the open one, or, where
// it can't be opened (korven may not read it), the one that names it.
int open_to_hold(int path) {
  struct stat st;
  char self[64];
  if (fstat(path, &st) != 0 || !is_regular(st) || !descriptor_path(path, self, sizeof self)) return path;
  int fd = open(self, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return path;
  checked_close(path);
  return fd;
}
#endif

// Renames over an existing file. Where the file system has no journal to
// make a rename one step (FAT), the folder entry that the renamed file
// takes over is written with that file, and the old file's clusters are
// freed as soon as its last reference goes: those writes may reach the
// disk before the entry that no longer names them, and a power cut then
// leaves the name with clusters that belong to no file. So the old file is
// held until the renamed file and the folder are on stable storage; should
// that flush fail, `flush_failed` is set. Returns 0, or -1.
int replace_in_order(const folder_handle& folder, const char* temp_name, const char* final_name,
                     const file_identity& renamed_file, bool* flush_failed) {
  int folder_fd = fd_of(folder.handle);
  int old = -1;
#if defined(__linux__) && defined(O_PATH)
  if (!renames_trusted(folder)) {
    old = openat(folder_fd, final_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (old >= 0 && is_fuse(static_cast<unsigned long>(folder.file_system))) old = open_to_hold(old);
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

// Gives the unnamed file `fd` the name `name` in the folder, only while
// nothing has that name. Returns 0, 1 when something has, or -1.
int link_unnamed(int fd, int folder_fd, const char* name) {
#if defined(__linux__)
  // The descriptor itself, where korven may (root may): no path to look up.
  static bool linking_descriptor_refused = geteuid() != 0;
  if (!linking_descriptor_refused) {
    if (linkat(fd, "", folder_fd, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno == EEXIST) return 1;
    if (errno != ENOENT && errno != EPERM && errno != EINVAL) return -1;
    linking_descriptor_refused = true;
  }
  char self[64];
  if (!descriptor_path(fd, self, sizeof self)) return -1;
  if (linkat(AT_FDCWD, self, folder_fd, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno == EEXIST ? 1 : -1;
#else
  (void)fd;
  (void)folder_fd;
  (void)name;
  return -1;
#endif
}

// Gives the unnamed file of `out` a temporary name, which the interrupt
// removes from then on. Returns 0, or -1.
int name_unnamed(output_file* out) {
  int folder_fd = fd_of(out->folder->handle);
  int fd = fd_of(out->handle);
  int named = take_temporary_name(folder_fd, [&](const char* name) {
    int linked = link_unnamed(fd, folder_fd, name);
    if (linked == 1) errno = EEXIST;
    return linked == 0 ? 0 : -1;
  }, &out->temp_name);
  if (named < 0) return -1;
  watch_temporary_file(fd);
  out->unnamed = false;
  return 0;
}

// How the unnamed file of a replacement came to be ready for its rename.
enum unnamed_replacement {
  unnamed_committed = 0,  // no replacement: done, or failed; see `result`
  flushed_unnamed = 1,    // flushed while it had no name, then named
  named_unflushed = 2,    // named, still to be flushed under that name
};

// Puts the unnamed file of `out` in place: it takes the final name, while
// nothing has it, in one step, and the result is in `result`. When the name
// is taken, the file, for its replacing, takes a temporary name instead.
// Where a file system flushes a file that has no name as any other (ext4,
// xfs, f2fs, tmpfs), it is flushed first: the temporary name and the
// rename then reach the disk together, and a power cut never finds the
// temporary name there. btrfs logs nothing of a file without a name, and a
// later flush of its name then found it empty: there, and where that isn't
// known, it is flushed once named.
unnamed_replacement commit_unnamed(output_file* out, const char* final_name, commit_result* result) {
  int folder_fd = fd_of(out->folder->handle);
  int fd = fd_of(out->handle);
  int linked = link_unnamed(fd, folder_fd, final_name);
  if (linked == 1) {
    flush_placed(*out->folder);
    bool early = flushes_unnamed_files(static_cast<unsigned long>(out->folder->file_system));
    *result = commit_write_failed;
    if (early && fsync(fd) != 0) return unnamed_committed;
    *result = commit_rename_failed;
    if (name_unnamed(out) != 0) return unnamed_committed;
    return early ? flushed_unnamed : named_unflushed;
  }
  *result = commit_rename_failed;
  if (linked != 0) return unnamed_committed;
  out->unnamed = false;
  out->open = false;
  *result = commit_done;
  if (checked_close(fd) == 0) {
    note_placed(*out, final_name);
    return unnamed_committed;
  }
  // It took a name that held nothing before, and is no whole MEL file:
  // the name goes again, while it is still this file's.
  *result = commit_write_failed;
  struct stat st;
  if (name_holds(folder_fd, final_name, &st) == 1 && same_file(identity_from(st), out->identity)) {
    unlinkat(folder_fd, final_name, 0);
  }
  return unnamed_committed;
}

}  // namespace

commit_result commit_output(output_file* out, const char* final_name) {
  int folder_fd = fd_of(out->folder->handle);
  int fd = fd_of(out->handle);
  unnamed_replacement unnamed = unnamed_committed;
  if (out->unnamed) {
    commit_result result;
    unnamed = commit_unnamed(out, final_name, &result);
    if (unnamed == unnamed_committed) return result;
  }
  out->open = false;
  watch_temporary_file(-1);
  if (checked_close(fd) != 0) return commit_write_failed;
  // An interrupt between the rename and the end of the temporary name's
  // record finds no file of that name left: nothing lost.
  const char* temp_name = out->temp_name.c_str();
  int renamed = unnamed != unnamed_committed ? 1 : rename_if_new(folder_fd, temp_name, final_name);
  if (renamed == 1) {
    // A MEL file that replaces another is on stable storage before the
    // rename: otherwise a power cut soon after may leave the name with
    // neither the old file nor the new one. A new name costs nothing more.
    // The MEL files placed before it go first (an unnamed one's saw to
    // that already).
    if (unnamed == unnamed_committed) flush_placed(*out->folder);
    if (unnamed != flushed_unnamed && flush_written(folder_fd, temp_name, out->identity) != 0) {
      return commit_write_failed;
    }
    renamed = replace_in_order(*out->folder, temp_name, final_name, out->identity, &out->flush_failed);
    // A file that had no name until flushed under a temporary one: that
    // name goes from the disk at once too, where nothing else is left to a
    // kill or a power cut.
    if (renamed == 0 && unnamed == named_unflushed && fsync(folder_fd) != 0) out->flush_failed = true;
  } else if (renamed == 0) {
    note_placed(*out, final_name);
  }
  if (renamed != 0) return commit_rename_failed;
  forget_temporary();
  out->temp_name.clear();
  return commit_done;
}
