#include "driver/batch.h"

#include <string.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver/deletion.h"
#include "driver/split_name.h"
#include "mel/convert.h"
#include "platform/console.h"
#include "platform/match.h"
#include "platform/platform.h"
#include "platform/temp_name.h"
#include "platform/utf.h"

namespace {

// The folders a run lists, each opened once and held until the end. A
// pending deletion points at its folder, so they never move.
struct open_folders {
  std::vector<std::unique_ptr<folder_handle>> held;
  ~open_folders() {
    for (auto& folder : held) close_folder(folder.get());
  }
};

// The MEL files this run wrote, by their folder and the key of their name
// there (name_key): a file that two patterns name is converted once, and
// every spelling that the folder takes for one name finds them.
typedef std::pair<std::pair<uint64_t, uint64_t>, std::string> written_key;

written_key key_of(const folder_handle& folder, const char* mel_name) {
  written_key key({folder.identity.volume, folder.identity.index}, std::string());
  name_key(folder, mel_name, strlen(mel_name), &key.second);
  return key;
}

// A MEL file this run wrote: its name as it was spelled then, and its identity.
struct written_mel {
  std::string name;
  file_identity identity;
};

// Everything the loop needs for one entry.
struct batch_state {
  open_folders folders;
  bool delete_converted;
  std::map<written_key, std::vector<written_mel>> written;  // MEL files this run wrote
  deletion_group group;
  // However the run ends, the deleted WAV files' descriptors are closed
  // before it says so.
  ~batch_state() { end_closing(); }
};

// Whether `mel_name` still holds a MEL file this run wrote under that name
// or another spelling that the folder takes for it: another run may have
// replaced it since, and its inode number come back as another file. Where
// the folder folds case the file is asked for under the spelling it was
// written as too: a FUSE server (exFAT) may give each spelling of one file
// an inode number of its own.
bool written_by_this_run(const folder_handle& folder, const char* mel_name, const batch_state& batch) {
  auto found = batch.written.find(key_of(folder, mel_name));
  if (found == batch.written.end()) return false;
  for (const written_mel& mel : found->second) {
    if (holds_written(folder, written_file{mel_name, mel.identity, false})) return true;
    if (!names_are_bytes(folder) && holds_written(folder, written_file{mel.name, mel.identity, false})) {
      return true;
    }
  }
  return false;
}

// Whether this run wrote a MEL file under exactly the spelling `mel_name`.
bool written_as_spelled(const folder_handle& folder, const char* mel_name, const batch_state& batch) {
  auto found = batch.written.find(key_of(folder, mel_name));
  if (found == batch.written.end()) return false;
  for (const written_mel& mel : found->second) {
    if (mel.name == mel_name) return true;
  }
  return false;
}

// Queues the WAV file of a conversion for deletion when -R asks for it and
// nothing already tells to keep it. Returns true when it is queued, its
// descriptor, if kept, with it.
bool pend_deletion(const folder_handle& folder, const std::string& shown_folder, const char* wav_name,
                   const std::string& wav_shown, const char* mel_name, const converted_files& files,
                   batch_state* batch) {
  batch->written[key_of(folder, mel_name)].push_back(written_mel{mel_name, files.mel});
  // A conversion whose lines didn't reach the user deletes nothing.
  if (!batch->delete_converted || !console_ok()) return false;
  if (files.changed || !files.whole) {
    keep(wav_shown, files.changed ? "it changed after it was converted"
                                  : "it holds bytes that were not converted");
    return false;
  }
  if (!files.owner_matches) {
    // Its owner would be left with the recording only in a file they can't control.
    keep(wav_shown, "its MEL file could not be given its owner");
    return false;
  }
  if (files.flush_failed) {
    keep(wav_shown, "its MEL file could not be flushed");
    return false;
  }
  add_pending(&batch->group, pending_delete{&folder, shown_folder, wav_name, files.wav, mel_name, files.mel,
                                            files.wav_kept, files.wav_file});
  return true;
}

void process_entry(const folder_handle& folder, const std::string& shown_folder,
                   const folder_entry& entry, batch_state* batch) {
  const name_rules& rules = platform_name_rules();
  // Sized for the longest name a search returns, in UTF-8 on Windows: no
  // name is skipped or cut.
  char wav_name[max_name_bytes + 1];
  char mel_name[max_name_bytes + sizeof ".mel"];
  const char* entry_name = entry.name.c_str();
  // Another run's leftover, killed before it could remove it: nobody's
  // recording, and not this run's to delete.
  if (is_temporary_name(entry_name)) return;
  if (strlen(entry_name) >= sizeof wav_name) return;  // no search returns one
  std::string wav_shown = shown_folder + entry_name;
  if (!entry.usable) {
    // A name with a separator in it would reach another folder's file.
    console_line({"Skipping ", wav_shown.c_str(), ": its name can't be used on Windows"});
    return;
  }
  memcpy(wav_name, entry_name, strlen(entry_name) + 1);
  if (!mel_name_of(wav_name, rules, mel_name, sizeof mel_name)) return;  // a base always fits

  std::string mel_shown = shown_folder + mel_name;
  file_identity wav_id;
  file_identity mel_id;
  // Where the folder compares names byte for byte, a MEL name that its
  // listing doesn't hold and this run didn't write is no entry of the batch
  // and no file it wrote: the rename that puts its MEL file in place will
  // tell whether anything has the name since, and replace it with the care
  // a replacement takes. Where it folds case, the name may be another
  // file's alias or spelling, which only the file system can tell.
  bool names_fold = !names_are_bytes(folder);
  bool mel_exists = (names_fold || may_be_listed(folder, mel_name) || batch->written.count(key_of(folder, mel_name))) &&
                    identity_of(folder, mel_name, &mel_id) == 1;
  if (same_name(folder, wav_name, mel_name) ||
      (mel_exists && target_identity_of(folder, wav_name, &wav_id) == 1 && same_file(wav_id, mel_id))) {
    console_line({"Skipping ", wav_shown.c_str(), ": it is its own MEL file"});
    return;
  }
  if (mel_exists && written_by_this_run(folder, mel_name, *batch)) {
    console_line({"Skipping ", wav_shown.c_str(), ": ", mel_shown.c_str(),
                  " was already written by this run"});
    return;
  }

  // A name that the folder resolves to a file although its listing never
  // held that spelling, and this run didn't write it so, is another file's
  // name to the file system (vfat's 8.3 alias RECORD~1.mel of
  // recording-session.mel, exFAT's Take.mel for take.mel): that file is
  // not this WAV file's to replace.
  bool name_taken = names_fold && mel_exists && !listed_as_spelled(folder, mel_name) &&
                    !written_as_spelled(folder, mel_name, *batch);

  converted_files files;
  conversion_names names = {wav_name, mel_name, wav_shown.c_str(), mel_shown.c_str(), name_taken};
  // The descriptor that read the WAV file, kept for its deletion's check
  // while descriptors are to spare: one open and one look fewer for each.
  files.keep_wav = batch->delete_converted && may_keep_open(batch->group);
  if (convert_file(folder, names, &files) != converted) return;
  if (!pend_deletion(folder, shown_folder, wav_name, wav_shown, mel_name, files, batch) && files.wav_kept) {
    close_input(&files.wav_file);
  }
}

// A pattern's folder is let go once nothing pending points at it, and a
// run over more folders than folders_to_hold() (names a shell expanded
// across many) flushes its group early, so that no run needs more
// descriptors than a low limit leaves.

// Closes the folders that no pending deletion needs.
void release_folders(batch_state* batch) {
  std::set<const folder_handle*> needed;
  for (const pending_delete& p : batch->group.pending) needed.insert(p.folder);
  for (const pending_delete& p : batch->group.flushing) needed.insert(p.folder);
  auto& held = batch->folders.held;
  for (auto it = held.begin(); it != held.end();) {
    if (needed.count(it->get())) {
      ++it;
    } else {
      close_folder(it->get());
      it = held.erase(it);
    }
  }
}

// Opens the folder a pattern names, or finds it among those this run holds
// already. Returns null when it can't be opened.
const folder_handle* hold_folder(const std::string& typed, batch_state* batch) {
  static const size_t max_held_folders = folders_to_hold();
  if (batch->folders.held.size() >= max_held_folders) {
    delete_pending(&batch->group);
    release_folders(batch);
  }
  std::unique_ptr<folder_handle> folder(new folder_handle);
  if (open_folder(typed.c_str(), folder.get()) != 0) return nullptr;
  for (const auto& held : batch->folders.held) {
    if (same_file(held->identity, folder->identity)) {
      close_folder(folder.get());
      return held.get();
    }
  }
  batch->folders.held.push_back(std::move(folder));
  return batch->folders.held.back().get();
}

// Converts what one pattern matches, with the bookkeeping of the whole run.
// Returns 0 when something matched (folders too), 1 when nothing did or
// standard output failed; console_ok() tells the two apart. Leaves the
// deletions that are not yet due pending.
int run_pattern(const char* pattern, batch_state* batch) {
  const name_rules& rules = platform_name_rules();
  char search_pattern[max_pattern_bytes + 1];
  std::vector<folder_entry> entries;
  size_t length = strlen(pattern);
  size_t typed = rules.counts_utf16_units ? utf16_length(pattern) : length;
  const folder_handle* folder = nullptr;
  std::string shown_folder;
  // A pattern too long for the search is never cut into another one.
  if (typed <= rules.max_pattern_length && length < sizeof search_pattern) {
    memcpy(search_pattern, pattern, length + 1);
    shown_folder.assign(search_pattern, folder_length(search_pattern, rules));
    folder = hold_folder(shown_folder, batch);
  }
  if (!folder || !find_entries(*folder, search_pattern + shown_folder.size(), &entries)) {
    console_line({"No files matching ", pattern});
    return 1;
  }

  for (const folder_entry& entry : entries) {
    if (entry.is_folder) continue;
    process_entry(*folder, shown_folder, entry, batch);
    if (!console_ok()) return 1;  // nothing more is converted or deleted
    // After every entry, so that no conversion, failed or not, holds the
    // group back for long.
    if (deletion_due(batch->group)) {
      start_deletions(&batch->group);
    } else {
      delete_if_flushed(&batch->group);
    }
  }
  // The last conversion's line, before the next pattern's folder is opened.
  return console_flush() ? 0 : 1;
}

}  // namespace

int run_batch(const std::vector<const char*>& patterns, bool delete_converted) {
  // One record of what was written for all patterns, so that a file that two
  // of them name is converted once.
  batch_state batch;
  batch.delete_converted = delete_converted;
  int status = 0;
  for (const char* pattern : patterns) {
    if (run_pattern(pattern, &batch) != 0) status = 1;
    if (!console_ok()) return 1;  // nothing more is converted or deleted
    release_folders(&batch);
  }
  // What is pending was converted and reported.
  delete_pending(&batch.group);
  return console_ok() ? status : 1;
}
