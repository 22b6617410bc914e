#ifndef KORVEN_PLATFORM_PLATFORM_H_
#define KORVEN_PLATFORM_PLATFORM_H_

// The operations korven needs from the system: folder search, files that are
// read, files that are written beside their final name and put in place whole,
// deletion, and the pause. Two halves implement them, posix/ and win32/, in
// rooms of the same names; each section below names the room that holds its
// routines on both sides. Nothing else in the program knows which system it
// runs on.

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/name_rules.h"

// ---- process.cc: start-up, the interrupt's cleanup, the arguments, standard
// output and the pause.

// Returns the rules of the platform this program was built for.
const name_rules& platform_name_rules();

// Prepares the process: standard descriptors, interrupt cleanup, a write past
// a file-size limit failing instead of killing. Call once, before anything else.
void platform_init();

// Returns the arguments, the program's own name first, with names spelled as
// the program handles them inside: on POSIX `argv` as it stands; on Windows
// the wide command line in UTF-8, so that no character is lost to the ANSI
// code page.
std::vector<std::string> program_arguments(int argc, char** argv);

// Writes `size` bytes of text to standard output, through the stream's own
// buffer and no memory of the program's own. Names in it are shown as they
// are: on a Windows console in their own characters; redirected there, in the
// ANSI code page, with '?' for each character it can't hold exactly. Text
// that is cut between the bytes of one character shows it as '?' there.
// Returns false when the write fails.
bool write_standard_output(const char* text, size_t size);

// Returns true when standard output is a terminal (a console on Windows),
// which acts on the control characters it is sent; asked once, at the first
// line.
bool output_is_terminal();

// Flushes standard output. Returns false when that fails.
bool flush_standard_output();

// Shows a prompt and waits for one key. Returns at once at the end of input.
void pause_for_key();

// ---- folder.cc: the folders a run holds, and what a name in one holds.

// Which file a name refers to: device and inode, or volume and file index.
struct file_identity {
  uint64_t volume;
  uint64_t index;
};

inline bool same_file(const file_identity& a, const file_identity& b) {
  return a.volume == b.volume && a.index == b.index;
}

// The folder a pattern names, held open for the whole batch: every file
// korven lists, reads, writes, flushes or deletes is reached through it and
// the name the listing gave, never by its path again, so a folder renamed or
// replaced meanwhile changes nothing.
struct folder_handle {
  intptr_t handle;         // -1 while closed
  std::string path;        // Windows: the "\\?\" form of its full path, with the
                           // final separator; POSIX: empty
  file_identity identity;  // tells two patterns that name one folder
  uint64_t file_system;    // POSIX (Linux): its file system's statfs type,
                           // learnt once at its opening; Windows: 1 where
                           // the volume journals its folders (NTFS, ReFS);
                           // else 0
};

// Opens `folder` as typed (its drive and path, with the final separator;
// empty means the working directory), following a link there once. Returns
// 0, or -1 when it can't be opened.
int open_folder(const char* folder, folder_handle* opened);

// Closes the folder. Safe to call on one that never opened.
void close_folder(folder_handle* folder);

// How many folders a run may hold open at once, within the descriptors
// this process may have.
size_t folders_to_hold();

// Returns 1 when `name` in `folder` names an existing file, with the
// identity of what the name itself holds in `id`: a link is not followed,
// for a rename over the name replaces the link, not what it leads to. 0
// when it names nothing, and on Windows too when it reaches a file only as
// that file's short 8.3 alias; -1 when that can't be told. Every look at a
// MEL name is this one.
int identity_of(const folder_handle& folder, const char* name, file_identity* id);

// As identity_of, but with the identity of the file that a read of `name`
// reaches, a link there followed: what a WAV file's name stands for. 0
// for a link that leads nowhere.
int target_identity_of(const folder_handle& folder, const char* name, file_identity* id);

// ---- listing.cc: a folder's entries, listed once for the run, and the
// match of a pattern against them.

struct folder_entry {
  std::string name;  // as the folder holds it
  bool is_folder;
  bool usable;  // false: a name no file of this folder can have on this
                // system (Windows: one with '\\', '/' or ':'), never opened
};

// Lists the entries of `folder` whose names match `name_pattern`, in byte
// order of their names. On Windows a name is the long one, never its short
// alias. Returns false when the folder can't be listed or nothing matches.
bool find_entries(const folder_handle& folder, const char* name_pattern,
                  std::vector<folder_entry>* entries);

// Returns false when the run's listing of `folder` (the one find_entries
// matches against) holds no entry whose name has the key of `name`
// (name_key): a name that it doesn't hold was made since, if at all, or is
// another file's alias. True when it may (on Windows, always).
bool may_be_listed(const folder_handle& folder, const char* name);

// Lists the entries of `folder` as it stands now whose names `wanted`
// accepts, in no particular order: not the run's listing, which
// find_entries matches against, but what a later run would find. `wanted`
// is asked of every name, before anything else is learnt of it. Returns
// false when the folder can't be listed.
bool list_entries_now(const folder_handle& folder, const std::function<bool(const char* name)>& wanted,
                      std::vector<folder_entry>* entries);

// ---- names.cc: when two names in a folder are one name.

// Sets `key` to the key of the first `length` bytes of `name` as a name in
// `folder`: two names that the folder's file system takes for one always
// have one key. Where that file system is known to compare names byte for
// byte (Linux: xfs, btrfs, and ext4, f2fs and tmpfs folders without the
// casefold attribute), it is the name with its ASCII letters in lower case,
// as a pattern's match folds them, and identities tell the rest. Everywhere
// else, every folder on Windows among them, it is the name with every
// letter folded: on POSIX each character's Unicode upper case, then its
// full case folding and canonical decomposition (utf8proc); on Windows the
// system's upper case of the invariant locale, as its file systems compare
// names. Two names that the file system keeps apart may share a key too
// (ss and the German sharp s, say): korven then takes them for one, which
// keeps a WAV file, never loses one. Reuses `key`'s room.
void name_key(const folder_handle& folder, const char* name, size_t length, std::string* key);

// Returns true when the folder's file system is known to compare names byte
// for byte, as name_key tells it (never on Windows). Learnt once per folder.
bool names_are_bytes(const folder_handle& folder);

// Returns true when `a` and `b` are one name in `folder`: the same bytes,
// or, where its file system isn't known to compare names byte for byte,
// one key.
bool same_name(const folder_handle& folder, const char* a, const char* b);

// Returns true when the run's listing of `folder` held an entry spelled
// exactly `name`, byte for byte. Windows keeps no such record and returns
// true: its rename tells a name that is another file's (commit_name_taken).
bool listed_as_spelled(const folder_handle& folder, const char* name);

// Returns `name` (`length` bytes) folded as name_key folds it where the
// file system isn't known to compare bytes: the fold alone, for the tests.
std::string case_folded(const char* name, size_t length);

// ---- input.cc: the files korven reads.

// What identifies a file's content as it was read: a writer that appends,
// truncates or rewrites it changes its size or one of its times.
// Each half keeps its system's own units: the times are compared, never
// shown or converted.
struct file_state {
  file_identity identity;
  uint64_t size;
  int64_t modified;  // last write: POSIX nanoseconds, Windows 100 ns units
  int64_t changed;   // change of content or attributes, which no writer
                     // can set back: POSIX status change time, Windows
                     // ChangeTime; 0 where the system keeps none
};

inline bool same_state(const file_state& a, const file_state& b) {
  return same_file(a.identity, b.identity) && a.size == b.size && a.modified == b.modified &&
         a.changed == b.changed;
}

struct input_file {
  intptr_t handle;
  uint32_t mode;   // POSIX: its permission bits, owner and group, as opened;
  uint32_t owner;  // unset on Windows, where a new file takes its folder's
  uint32_t group;  // inherited access rules, as the WAV file did
};

// Opens `name` in `folder` for reading. Returns 0 and fills `state`, or -1
// when the file is missing, the name reaches it only as its short alias
// (Windows), unreadable, not a regular file (a folder, FIFO,
// device), on a file system of the kernel's own (/proc, /sys) rather than a
// recording's, or a link that korven's user may not follow there (POSIX).
// Nothing is opened that isn't a regular file, and no open waits.
int open_input(const folder_handle& folder, const char* name, input_file* in, file_state* state);

// Reads up to `size` bytes. Returns the count, 0 at the end, -1 on an error.
long read_input(input_file* in, void* buffer, unsigned size);

// Moves the read position to `offset` from the start. Returns 0, or -1.
int seek_input(input_file* in, uint64_t offset);

// Fills `state` from the open file. Returns 0, or -1 on an error.
int state_of_input(input_file* in, file_state* state);

void close_input(input_file* in);

// ---- output.cc: the files korven writes.

// A file being written in the folder of its final name: with no name at
// all (Linux, where the file system makes such files), or under a
// temporary name, which an interrupt removes.
struct output_file {
  intptr_t handle;
  bool open;
  bool unnamed;            // it has no name yet: the kernel frees it with
                           // its descriptor
  const folder_handle* folder;
  std::string temp_name;   // empty once renamed or removed, or while unnamed
  file_identity identity;  // the file's, and so the final name's once renamed
  bool owner_matches;      // it belongs to the WAV file's owner, or no
                           // owner of a file is the system's to give
  bool flush_failed;       // once in place: a flush that its replacing
                           // called for failed, so it is not known durable
};

// Creates a temporary file in `folder` for a MEL file of `wav` that shows
// no one more than the WAV file did: the permissions an ordinary new file
// gets, never wider than the WAV file's, and on POSIX, where it may, the
// WAV file's owner, group and ACL, all given before it returns, while it is
// still its owner's alone. On Windows it is korven's user's, with the ACL
// its folder gives new files, as the WAV file had. Returns 0, or -1 when it can't be created.
int create_output(const folder_handle& folder, input_file* wav, output_file* out);

// Writes all `size` bytes. Returns 0, or -1 on an error (a full disk, say).
int write_output(output_file* out, const void* buffer, size_t size);

// Closes and removes the temporary file, if any is left; where it can't be
// removed, its bytes are given back. Safe to call always.
void discard_output(output_file* out);

// ---- rename.cc: putting a written file in place.

// How putting a written file in place ended.
enum commit_result {
  commit_done = 0,           // closed without error and renamed over the name
  commit_write_failed = 1,   // the flush or the close reported an error
  commit_rename_failed = 2,  // the final name can't be replaced (a folder of
                             // that name, say)
  commit_name_taken = 3,     // Windows: the final name is the short 8.3
                             // alias of another file, which is left as it is
};

// Closes the temporary file and renames it to `final_name` in its folder,
// in one step, taking the name while it names nothing. When that replaces
// an existing file, the new one is first on stable storage, so that the
// name holds the old file or the whole new one whatever happens to the
// power; on Windows only a file of that very long name is replaced. Where
// the folder's file system doesn't journal its folders (FAT, exFAT, UDF),
// the old file's clusters stay its own until the new file and the folder
// are on stable storage too: held across the rename (POSIX), or moved
// aside under a temporary name and removed after (Windows); should that
// flush fail, `flush_failed` is set. The file stays for discard_output on
// failure, and an existing file of that name is then as it was.
commit_result commit_output(output_file* out, const char* final_name);

// ---- copy.cc: the copy inside the system, where it has one.

// How a copy inside the kernel ended.
enum copy_result {
  copy_done = 0,          // `limit` bytes moved, or the input ended first
  copy_unsupported = 1,   // refused here: the caller's own loop goes on
  copy_read_failed = 2,   // reading the input failed
  copy_write_failed = 3,  // writing the output failed (a full disk, a file-size limit)
};

// Moves up to `limit` bytes from the input's current position to the end of
// the output inside the kernel, stopping early at the input's end; adds the
// bytes moved to *copied. Returns copy_done, copy_unsupported (nothing more
// was moved: the caller goes on with its own loop from where this stopped,
// both files positioned just past the bytes counted), copy_read_failed or
// copy_write_failed.
copy_result copy_in_kernel(input_file* in, output_file* out, uint64_t limit, uint64_t* copied);

// ---- durable.cc: what -R needs: the files written on stable storage, and
// the deletion of a WAV file that is still the one read.

// A file this run wrote, by its name in its folder and its identity.
struct written_file {
  std::string name;
  file_identity identity;
  bool durable;  // set by make_durable
  // Set by make_durable: its name held nothing, or another file, when it
  // was to be flushed, so that this file was not flushed through it.
  bool passed_over = false;
};

// Puts `files` of `folder` and their folder entries on stable storage, all
// together: a group costs about what one file costs. Sets each one's
// `durable`: false for a file that can't be made sure of (a flush that
// failed, or on Windows a MEL file that another program holds without
// sharing its writing), which keeps only its own WAV file. A name that names
// nothing any more, or another file than the one written, is passed over
// (`passed_over`), and counts as durable here: the check of each MEL name
// before its WAV file's deletion tells, and keeps that WAV file even where
// the name holds the written file again by then. Returns 0 when every one
// is durable, -1 otherwise.
int make_durable(const folder_handle& folder, std::vector<written_file>* files);

// Starts the flush that the next make_durable() of `folder` takes for the
// MEL files put in place there so far, and returns true at once, where the
// system can flush them without waiting and a flush may run beside new
// files (one syncfs of Linux, on ext4 and xfs). Returns false, having
// done nothing, elsewhere or while another runs: make_durable() then
// flushes as it always does.
bool start_flush(const folder_handle& folder);

// Returns true while a flush that start_flush() began is still running.
bool flush_running();

// Returns true when `name` in `folder` still holds the file this run wrote
// there, itself: a file of that identity reached by that very name, never
// a link to it (a file moved away and linked to is not on stable storage
// by the flush of its name) nor, on Windows, through its short alias; on
// POSIX a regular file, not another kind of file that took its inode number.
bool holds_written(const folder_handle& folder, const written_file& file);

// What became of a converted WAV file that was to be deleted.
enum delete_outcome {
  wav_deleted = 0,
  wav_gone = 1,         // its name names nothing any more
  wav_changed = 2,      // the name refers to another file, or the file changed
  wav_busy = 3,         // another program has it open for writing
  wav_in_use = 4,       // another program has it open, for what can't be told
  wav_not_deleted = 5,  // the system refused (permissions, a read-only file)
};

// Deletes `name` in `folder` only if it is still the file that `state`
// describes, unchanged, and no program has it open for writing (where the
// system can tell). Nothing is opened that isn't that file. After a
// deletion, `after` is the file's state as its other names, if any, now
// show it. Returns what it did.
delete_outcome delete_unchanged(const folder_handle& folder, const char* name,
                                const file_state& state, file_state* after);

// Starts noting every name made in `folder` (created, linked or moved
// there), where the system reports each one: on Linux through inotify, on a
// file system whose every change this kernel makes (ext4, xfs, btrfs, f2fs,
// tmpfs), with one descriptor for the run where its limit is 64 or more.
// Returns true when it notes them, already or now, false where it can't
// (Windows, always): each group's check must then list the folder.
bool watch_names(const folder_handle& folder);

// Hands `take` each name noted in `folder` since watch_names, or since the
// last call, and forgets them. Returns false when the names made since can't
// all be told (the system dropped some, or stopped watching): a listing of
// the folder, after another watch_names, must tell.
bool names_made_in(const folder_handle& folder, const std::function<void(const char* name)>& take);

// How many converted WAV files a run may keep open until their deletion's
// check, within the descriptors this process may have: what is left once
// the folders held, a conversion and a round of flushes have theirs, 2,048
// at most (two groups' worth: one flushing while the next fills); 0 on
// Windows, where the deletion opens the file its own way.
size_t inputs_to_keep();

// How many of the WAV files kept open are deleted and waiting to be
// closed: on Linux their last close, where their blocks are freed, runs on
// a thread of its own beside the conversions; 0 on Windows. They count
// among inputs_to_keep().
size_t inputs_closing();

// Waits until every deleted WAV file's descriptor is closed, at the end of
// a run.
void end_closing();

// As delete_unchanged, for a WAV file that its conversion left open in
// `wav`, which it closes: while the name still holds that very file, its
// state is read from the name and the file is not opened again; anything
// else under the name gets delete_unchanged's look and open.
delete_outcome delete_kept_unchanged(const folder_handle& folder, const char* name, input_file* wav,
                                     const file_state& state, file_state* after);

// Puts the folder's own entries on stable storage once a group's WAV files
// are deleted, at least where its file system doesn't journal its folders
// (the POSIX half flushes only there): one
// without (ntfs-3g, exFAT through FUSE) rewrites a folder's index in
// several writes, and a power cut between them can take any name of it, a
// MEL file's among them. A journal commits each deletion whole, and a cut
// can only undo it. Best effort: what was deleted stays deleted.
void flush_folder(const folder_handle& folder);

#endif  // KORVEN_PLATFORM_PLATFORM_H_
