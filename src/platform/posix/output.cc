// The files korven writes: the temporary file, its owner, group, ACL and
// mode before any sample, the writes, and the removal that discards it.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif
#include <unistd.h>

#include "platform/permission_rules.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"
#include "platform/temp_name.h"

namespace {

// The process's umask, read once. The kernel narrows the mode a file is
// created with by it, but not the mode fchmod gives.
mode_t process_umask() {
  static const mode_t mask = [] {
    mode_t value = umask(0);
    umask(value);
    return value;
  }();
  return mask;
}

#if defined(__linux__)
const char access_acl[] = "system.posix_acl_access";

// Reads the access ACL of the file `fd` into `acl`. Returns its size, 0
// when it has none (or its file system has no ACLs), or -1 when it has one
// korven can't read (longer than max_acl_size, say).
long acl_of(int fd, unsigned char* acl) {
  ssize_t size = fgetxattr(fd, access_acl, acl, max_acl_size);
  if (size >= 0) return static_cast<long>(size);
  return errno == ENODATA || errno == EOPNOTSUPP || errno == ENOTSUP ? 0 : -1;
}
#endif

// What a new file in a folder gets before korven changes anything, learnt
// at the folder's first MEL file: the group the kernel gives it (its
// creator's, or a set-group-ID folder's). Kept for the last folder: a
// batch's files are mostly of one. Whether a default ACL of the folder gives
// it an ACL of its own is never kept: the folder's owner may set one at any
// moment of the batch.
struct new_file_defaults {
  file_identity folder;
  bool known;
  gid_t group;
  bool acls_refused;     // the file system keeps no ACL here
  bool unnamed_refused;  // the file system makes no unnamed file here
};

new_file_defaults last_defaults;

new_file_defaults& defaults_of(const folder_handle& folder) {
  new_file_defaults& d = last_defaults;
  if (d.known && same_file(d.folder, folder.identity)) return d;
  int folder_fd = fd_of(folder.handle);
  struct stat st;
  d.folder = folder.identity;
  d.known = true;
  d.group = getegid();
  if (fstat(folder_fd, &st) == 0 && (st.st_mode & S_ISGID) != 0) d.group = st.st_gid;
  d.acls_refused = false;
  d.unnamed_refused = false;
  return d;
}

// Removes from the new file `fd` of `folder` the access ACL that a default
// ACL of the folder gave it, asked of each file, for the folder's default
// may have changed since the last. Once the file system has said it keeps
// no ACLs there, nothing is asked. Returns 1 when the file had one, 0 when
// it had none, -1 on an error.
int drop_inherited_acl(int fd, const folder_handle& folder) {
#if defined(__linux__)
  new_file_defaults& defaults = defaults_of(folder);
  if (defaults.acls_refused) return 0;
  // A look first: the removal succeeds whether there was one or not, and
  // only where there was must the mode follow.
  if (fgetxattr(fd, access_acl, nullptr, 0) >= 0) return fremovexattr(fd, access_acl) == 0 ? 1 : -1;
  if (errno == ENODATA) return 0;
  if (errno != EOPNOTSUPP && errno != ENOTSUP) return -1;
  defaults.acls_refused = true;
#else
  (void)fd;
  (void)folder;
#endif
  return 0;
}

// How a new MEL file comes to show no one more than its WAV file did.
struct permission_plan {
  // Created with the WAV file's bits (less the umask) at once: the kernel
  // will give it the WAV file's owner and group, and the WAV file has no
  // ACL; an ACL the folder's default gives it goes before any sample is
  // written. Otherwise it is created for its owner alone, then given its
  // owner and group, then its ACL or mode, before any sample is written.
  bool at_once;
  long acl_size;  // of the WAV file's ACL: 0 for none, -1 for one not read
  unsigned char acl[max_acl_size];
};

permission_plan plan;  // static: an ACL is too much for a small stack

void plan_permissions(const folder_handle& folder, const input_file& wav) {
  static const uid_t user = geteuid();  // the process's, which never changes
  const new_file_defaults& defaults = defaults_of(folder);
  plan.acl_size = 0;
#if defined(__linux__)
  plan.acl_size = acl_of(fd_of(wav.handle), plan.acl);
#endif
  plan.at_once = plan.acl_size == 0 && static_cast<uid_t>(wav.owner) == user &&
                 static_cast<gid_t>(wav.group) == defaults.group;
}

// Gives the new file `st` describes the WAV file's owner and group where
// korven may: a user who isn't root gives the group alone, where it is one
// of theirs. Refusals are left to the mode: a group that isn't the WAV
// file's gets nothing. Returns 0, or -1 on an error.
int give_owner(int fd, struct stat* st, const input_file& wav) {
  uid_t owner = static_cast<uid_t>(wav.owner);
  gid_t group = static_cast<gid_t>(wav.group);
  if (st->st_uid == owner && st->st_gid == group) return 0;
  if (fchown(fd, owner, group) != 0 && st->st_gid != group) {
    if (fchown(fd, static_cast<uid_t>(-1), group) != 0) {
      // The group's bits go with the mode.
    }
  }
  return fstat(fd, st) == 0 ? 0 : -1;
}

// Gives the new file `st` describes, created for its owner alone in
// `folder`, its owner, group and permissions as plan_permissions() planned
// them. Returns 0, or -1 on an error.
int give_permissions(int fd, struct stat* st, const folder_handle& folder, const input_file& wav) {
  if (give_owner(fd, st, wav) != 0) return -1;
  bool same_group = st->st_gid == static_cast<gid_t>(wav.group);
  mode_t mode = static_cast<mode_t>(mel_mode(wav.mode, process_umask(), same_group));
#if defined(__linux__)
  static unsigned char acl[max_acl_size];
  if (plan.acl_size > 0 &&
      mel_acl(plan.acl, static_cast<size_t>(plan.acl_size), process_umask(), same_group, acl)) {
    // The mode comes with it, in the same step.
    if (fsetxattr(fd, access_acl, acl, static_cast<size_t>(plan.acl_size), 0) == 0) return 0;
    if (errno != EOPNOTSUPP && errno != ENOTSUP) return -1;
  }
  if (plan.acl_size != 0) {
    // An ACL the MEL file can't have: its owner alone may see it.
    mode &= 0700;
  } else if (drop_inherited_acl(fd, folder) < 0) {
    // The folder's default may have given it one; the WAV file had none.
    return -1;
  }
#else
  (void)folder;
#endif
  // A file system with no modes of its own files (FAT) refuses the change:
  // its files all show what its mount gives them.
  if ((st->st_mode & 07777) != mode && fchmod(fd, mode) != 0 && errno != EPERM &&
      errno != EOPNOTSUPP) {
    return -1;
  }
  return 0;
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

int take_temporary_name(int folder_fd, const std::function<int(const char* name)>& take, std::string* taken) {
  static unsigned serial = 0;
  static const unsigned long pid = static_cast<unsigned long>(getpid());
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[64];
    if (!make_temporary_name(name, sizeof name, pid, serial++)) return -1;
    // The name is the handler's before the file has it, so an interrupt at
    // any moment finds what it must remove, and no signal is held back. One
    // that comes before finds no file of that name, or a leftover of an
    // earlier korven of the same process ID that was killed.
    if (!watch_temporary(folder_fd, name)) return -1;
    int made = take(name);
    if (made >= 0) {
      *taken = name;
      return made;
    }
    int error = errno;
    forget_temporary();  // whatever has the name is not ours
    if (error != EEXIST) return -1;
  }
  return -1;
}

namespace {

// Creates the file for `out`, with `mode`: where the folder's file system
// makes one, a file of the folder with no name, which the kernel frees
// should korven be killed or the power cut before it takes its name, and
// which no other program can open meanwhile; else one under a temporary
// name, with `named_mode`. Returns the descriptor, or -1.
int create_file(const folder_handle& folder, mode_t mode, mode_t named_mode, output_file* out) {
  int folder_fd = fd_of(folder.handle);
  out->unnamed = false;
#if defined(__linux__) && defined(O_TMPFILE)
  char self[64];
  new_file_defaults& defaults = defaults_of(folder);
  // Only where it can take its name: through /proc, or a link of the
  // descriptor itself, which wants a privilege of root's.
  if (!defaults.unnamed_refused && descriptor_path(folder_fd, self, sizeof self)) {
    int fd = openat(folder_fd, ".", O_TMPFILE | O_WRONLY | O_NOCTTY | O_CLOEXEC, mode);
    if (fd >= 0) {
      out->unnamed = true;
      return fd;
    }
    // Said once of a folder: vfat, FUSE, NFS and older kernels make none.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
    defaults.unnamed_refused = true;
  }
#endif
  int fd = take_temporary_name(folder_fd, [&](const char* name) {
    return openat(folder_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, named_mode);
  }, &out->temp_name);
  if (fd >= 0) watch_temporary_file(fd);
  return fd;
}

}  // namespace

int create_output(const folder_handle& folder, input_file* wav, output_file* out) {
  out->open = false;
  out->unnamed = false;
  out->folder = &folder;
  out->temp_name.clear();
  out->identity = file_identity{0, 0};
  out->owner_matches = false;
  out->flush_failed = false;
  plan_permissions(folder, *wav);
  for (int attempt = 0; attempt < 2; ++attempt) {
    mode_t mode = plan.at_once ? static_cast<mode_t>(0666 & wav->mode) : 0600;
    // A file with a name may be opened by anyone its mode and ACL let in,
    // and stays open to them whatever changes after: where the folder's
    // default may give it an ACL, it is made for its owner alone, whose
    // mask lets no one else in, and its bits follow.
    mode_t named_mode = defaults_of(folder).acls_refused ? mode : 0600;
    int fd = create_file(folder, mode, named_mode, out);
    if (fd < 0) return -1;
    out->handle = fd;
    out->open = true;
    if (!out->unnamed && named_mode != mode) plan.at_once = false;
    // Before any sample is written: the owner, group and permissions.
    struct stat st;
    bool failed = fstat(fd, &st) != 0;
    if (!failed && plan.at_once &&
        (st.st_uid != static_cast<uid_t>(wav->owner) || st.st_gid != static_cast<gid_t>(wav->group))) {
      // The folder gave another group than foreseen (a mount that gives
      // every new file the folder's): this empty file goes, and the next
      // is made for its owner alone first.
      defaults_of(folder).group = st.st_gid;
      plan.at_once = false;
      discard_output(out);
      continue;
    }
    if (!failed && plan.at_once) {
      // Made with the WAV file's bits, which a default ACL of the folder
      // would have taken in place of the umask's.
      int dropped = drop_inherited_acl(fd, folder);
      failed = dropped < 0 ||
               (dropped == 1 &&
                fchmod(fd, static_cast<mode_t>(mel_mode(wav->mode, process_umask(), true))) != 0);
    }
    if (!failed && !plan.at_once) failed = give_permissions(fd, &st, folder, *wav) != 0;
    if (failed) {
      discard_output(out);
      return -1;
    }
    out->identity = identity_from(st);
    out->owner_matches = st.st_uid == static_cast<uid_t>(wav->owner);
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

void discard_output(output_file* out) {
  // A file with no name goes with its descriptor.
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
