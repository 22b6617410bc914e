#ifndef KORVEN_PLATFORM_POSIX_POSIX_H_
#define KORVEN_PLATFORM_POSIX_POSIX_H_

// What the rooms of the POSIX half share: the descriptor behind a handle,
// identities and states from a stat, the one look at what a name holds, the
// one open of a file this run wrote, and the interrupt's record.

#include <stddef.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/linux_rules.h"
#include "platform/platform.h"

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

inline int fd_of(intptr_t handle) { return static_cast<int>(handle); }

// Never retried: after a failed close the descriptor's state is unspecified,
// and a failed close of an output file fails its conversion anyway.
inline int checked_close(int fd) { return close(fd) == 0 ? 0 : -1; }

inline file_identity identity_from(const struct stat& st) {
  file_identity id;
  id.volume = static_cast<uint64_t>(st.st_dev);
  id.index = static_cast<uint64_t>(st.st_ino);
  return id;
}

file_state state_from(const struct stat& st);

// Whether `st` is what korven reads as a WAV file and writes as a MEL file:
// a regular file, looked at before anything opens it, since opening a
// device can have effects of its own.
inline bool is_regular(const struct stat& st) { return S_ISREG(st.st_mode); }

// Whether the folder's file system is trusted to rename over a file in
// one step on the disk (renames_in_one_step); untested systems, whose type
// korven doesn't learn, are taken at their word, as they always were.
inline bool renames_trusted(const folder_handle& folder) {
#if defined(__linux__)
  return renames_in_one_step(static_cast<unsigned long>(folder.file_system));
#else
  (void)folder;
  return true;
#endif
}

// durable.cc: waits for a flush that start_flush() began through the
// folder descriptor `folder_fd`, which is about to close, and forgets it.
void end_flush_of(int folder_fd);

// folder.cc: what `name` in the folder holds itself, a link not followed: a
// rename over the name replaces the link, not what it leads to. Returns 1
// and fills `st`, 0 when the name names nothing, -1 when that can't be told.
int name_holds(int folder_fd, const char* name, struct stat* st);

// listing.cc: whether the run's listing of the folder held an entry
// spelled exactly `name`. True when the folder can't be listed: nothing
// then says the name is another's.
bool listing_holds(const folder_handle& folder, const char* name);

// input.cc: how a look at a name, then the open of what it showed, ended.
enum look_outcome {
  look_opened = 0,   // the descriptor is the very file looked at
  look_nothing = 1,  // the name names nothing
  look_other = 2,    // no file korven reads (a folder, a FIFO, a device, a
                     // file of the kernel's, a link korven's user may not
                     // follow), not the file expected, or not the file any
                     // more by the time it was opened
  look_failed = 3,   // the name can't be looked at
  open_failed = 4,   // it is a file korven reads, but the open failed
};

// input.cc: looks at what `name` in the folder is (a link followed only as
// input.cc's link rule lets it be) and opens it for reading only when it is
// a regular file korven reads, and `expected` when given. Nothing but that
// very file is opened. Returns the outcome; on look_opened `*fd` is the
// descriptor and `st` the opened file's; on open_failed `st` is what the
// look showed, and errno the open's error.
look_outcome open_looked_at(const folder_handle& folder, const char* name, const file_identity* expected,
                            int* fd, struct stat* st);

// input.cc: writes into `path` (room for `size` bytes) the name by which
// the kernel opens, or links, the very file that `fd` refers to:
// /proc/self/fd/N. Returns false where /proc is not the kernel's own file
// system (unmounted, or a plain folder in a chroot): a name there could
// lead anywhere.
bool descriptor_path(int fd, char* path, size_t size);

// input.cc: after a read that would have waited: the input was opened
// non-blocking, and this file system honours that. Clearing the flag makes
// the next read wait as a read of a file should. Returns false when the
// flag was clear already: the file's answer stands, and no loop retries it
// forever.
bool make_input_blocking(int fd);

// output.cc: gives a file a temporary name of this process's in the
// folder: `take` makes the file under the name it is handed, or gives the
// file that name, and returns 0 or more, or -1 with errno EEXIST where the
// name is taken, or -1 on another error. The name is the interrupt's before
// the file has it. Returns what `take` returned, with the name in `taken`,
// or -1 when no name could be had.
int take_temporary_name(int folder_fd, const std::function<int(const char* name)>& take, std::string* taken);

// durable.cc: where the folder's file system writes a folder's entries
// apart from its files' (one not trusted to rename in one step: udf, FAT,
// FUSE), or names and sizes apart from data (btrfs, f2fs), notes the MEL
// file `out` just put in place under the new name `name`: a flush of the
// folder, or there of another file, before the file's own would put the
// name on the disk before the file it leads to, and a power cut then leave
// it leading to another file's freed entry and blocks, or to nothing, or
// to zeros.
void note_placed(const output_file& out, const char* name);

// durable.cc: flushes the files noted in the folder since its last flush,
// before a replacement's first flush. A failure is recorded: the group's
// flush of the same files takes none that failed for durable.
void flush_placed(const folder_handle& folder);

// durable.cc: the MEL files placed in `folder` under new names are on
// stable storage now: no flush of the folder needs to flush them first.
void forget_placed(const file_identity& folder);

// durable.cc: opens `name` in the folder to flush it, or, with
// `to_truncate`, to give its bytes back, only while the name still holds
// `identity` itself (no link, FIFO or other file put there since). Returns
// 1 and sets `*fd`, 0 when the name holds nothing or another file, -1 on
// an error (errno says which; EMFILE when out of descriptors).
int open_written(int folder_fd, const char* name, const file_identity& identity, bool to_truncate,
                 int* fd);

// durable.cc: flushes the file `name` of the folder, when the name still
// holds `identity`. Returns 0, or -1 (a name that holds something else
// included).
int flush_written(int folder_fd, const char* name, const file_identity& identity);

// process.cc: the interrupt's record of what it must remove. Records
// `name` in the folder before the file is created, so that an interrupt at
// any moment finds it; returns false for a name too long to record.
bool watch_temporary(int folder_fd, const char* name);

// process.cc: the temporary file's descriptor while it is open (-1 once
// closed): where its name can't be removed, its bytes are given back.
void watch_temporary_file(int fd);

// process.cc: nothing is left for the interrupt to remove (the file was
// renamed, removed, or never created).
void forget_temporary();

#endif  // KORVEN_PLATFORM_POSIX_POSIX_H_
