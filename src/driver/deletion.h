#ifndef KORVEN_DRIVER_DELETION_H_
#define KORVEN_DRIVER_DELETION_H_

// What -R deletes: converted WAV files, a group at a time once their MEL
// files are on stable storage, each only on the evidence that nothing of it
// is lost.

#include <stddef.h>

#include <chrono>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/platform.h"

// A WAV file that -R will delete once its MEL file is on stable storage.
struct pending_delete {
  const folder_handle* folder;
  std::string folder_shown;  // as the lines show it, before each name
  std::string wav_name;      // in the folder
  file_state converted_wav;  // the file as it was read
  std::string mel_name;
  file_identity written_mel;  // the MEL file this run put under that name
  bool wav_open;              // its conversion left it open in `wav_file`
  input_file wav_file;
};

// A file of several names: what this run's deletion of one of them left
// the others looking like, so that the next one isn't taken for changed.
struct deleted_name {
  file_state before;
  file_state after;
};

// The entries of one folder by the MEL name each would be converted into,
// ASCII letters folded: every entry korven could convert, whatever the
// pattern; in a listing for one group, only those whose MEL name is among
// the group's.
typedef std::unordered_map<std::string, std::vector<std::string>> entries_by_mel_name;

// What the run knows of a folder's entries between its groups, where the
// system notes every name made in it: its listing at the first group, and
// each name noted since. A name deleted since stays: it can only ask for a
// listing.
struct known_entries {
  bool watched = false;
  entries_by_mel_name by_mel_name;
};

// The WAV files waiting for their group's flush, those of the group before
// while its flush runs, and what the run has deleted so far.
struct deletion_group {
  std::vector<pending_delete> pending;
  std::vector<pending_delete> flushing;  // deleted when `pending` is due, or at the end
  std::chrono::steady_clock::time_point oldest;  // of `pending`
  std::map<std::pair<uint64_t, uint64_t>, deleted_name> deleted;
  std::map<std::pair<uint64_t, uint64_t>, known_entries> folders;  // by the folder's identity
  size_t inputs_open = 0;  // of the pending and flushing WAV files
};

// Says why -R keeps a converted WAV file, on one line.
void keep(const std::string& wav_shown, const char* why);

// Adds a converted WAV file to the group, which closes it if it is open.
void add_pending(deletion_group* group, pending_delete wav);

// Returns true when one more WAV file may be kept open until its check.
bool may_keep_open(const deletion_group& group);

// Returns true when the group is due: large, or its oldest file waiting
// long enough that an interrupt would keep too many.
bool deletion_due(const deletion_group& group);

// Deletes the WAV files of the group before, as delete_pending() does, then
// starts the flush of the group that is due and returns, where it is full
// and the system can flush without waiting (start_flush): the run converts
// on while the flush runs, and delete_if_flushed(), the next call or
// delete_pending() deletes them. Otherwise deletes them now.
void start_deletions(deletion_group* group);

// Deletes the WAV files of the group before once its flush has ended, as
// delete_pending() does; while it runs, returns at once.
void delete_if_flushed(deletion_group* group);

// Flushes the MEL files of the group, one flush for each folder, then
// deletes each WAV file that is still safe to delete and says why of each
// one it keeps, and flushes the folders it deleted in: the group before
// first, then the one pending. Stops early when standard output fails: a
// deletion the user can't be told of waits for another run.
void delete_pending(deletion_group* group);

#endif  // KORVEN_DRIVER_DELETION_H_
