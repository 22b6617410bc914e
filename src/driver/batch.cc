#include "driver/batch.h"

#include <string.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver/split_name.h"
#include "mel/convert.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/temp_name.h"
#include "platform/utf.h"

namespace {

bool equal_names(const char* a, const char* b, bool ignore_case) {
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    if (ignore_case) {
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

// A WAV file that -R will delete once its MEL file is on stable storage.
struct pending_delete {
  const folder_handle* folder;
  std::string wav_name;      // in the folder
  std::string wav_shown;     // as the lines show it
  file_state converted_wav;  // the file as it was read
  std::string mel_name;
  file_identity written_mel;  // the MEL file this run put under that name
};

// The folders a run lists, each opened once and held until the end. A
// pending deletion points at its folder, so they never move.
struct open_folders {
  std::vector<std::unique_ptr<folder_handle>> held;
  ~open_folders() {
    for (auto& folder : held) close_folder(folder.get());
  }
};

// A file of several names: what this run's deletion of one of them left
// the others looking like, so that the next one isn't taken for changed.
struct deleted_name {
  file_state before;
  file_state after;
};

// Everything the loop needs for one entry.
struct batch_state {
  open_folders folders;
  bool delete_converted;
  std::set<std::pair<uint64_t, uint64_t>> written;  // MEL files this run wrote
  std::vector<pending_delete> pending;
  std::chrono::steady_clock::time_point oldest_pending;
  std::map<std::pair<uint64_t, uint64_t>, deleted_name> deleted;
};

// Flushing MEL files one by one costs a journal commit each, many times the
// cost of writing a small file; a group costs about one. The group is bounded
// so that deletions follow their conversions closely: an interrupt keeps the
// WAV files of the group, whose MEL files are there too.
const size_t max_pending = 1024;
const std::chrono::milliseconds max_pending_age(1000);

// Says why -R keeps a converted WAV file.
void keep(const std::string& wav_shown, const char* why) {
  console_line({"Keeping ", wav_shown.c_str(), ": ", why});
}

std::pair<uint64_t, uint64_t> key_of(const file_identity& id) { return {id.volume, id.index}; }

// Deletes one WAV file of a flushed group, on evidence only: its MEL name
// still refers to the MEL file this run wrote and flushed, and the WAV file
// is the one that was read, unchanged, with no writer.
// Returns true when it deleted the file.
bool delete_if_safe(const pending_delete& p, batch_state* batch) {
  if (!holds_written(*p.folder, written_file{p.mel_name, p.written_mel})) {
    keep(p.wav_shown, "its MEL file was replaced");
    return false;
  }
  // Another name of this file, deleted by this run, took a link from it
  // and so changed its change time: nothing of its content.
  file_state expected = p.converted_wav;
  auto deleted = batch->deleted.find(key_of(expected.identity));
  if (deleted != batch->deleted.end() && same_state(deleted->second.before, expected)) {
    expected = deleted->second.after;
  }
  file_state after;
  switch (delete_unchanged(*p.folder, p.wav_name.c_str(), expected, &after)) {
    case wav_deleted:
      batch->deleted[key_of(expected.identity)] = deleted_name{p.converted_wav, after};
      return true;
    case wav_changed:
      keep(p.wav_shown, "it changed after it was converted");
      break;
    case wav_busy:
      keep(p.wav_shown, "another program has it open for writing");
      break;
    case wav_in_use:
      keep(p.wav_shown, "another program has it open");
      break;
    case wav_gone:
    case wav_not_deleted:  // a refused deletion is not reported
      break;
  }
  return false;
}

// Deletes what it can of the pending WAV files once their MEL files are on
// stable storage: one flush for each folder of the group.
void delete_pending(batch_state* batch) {
  if (batch->pending.empty()) return;
  std::map<const folder_handle*, std::vector<written_file>> mel_names;
  for (const pending_delete& p : batch->pending) {
    mel_names[p.folder].push_back(written_file{p.mel_name, p.written_mel});
  }
  std::map<const folder_handle*, bool> durable;
  for (const auto& folder : mel_names) {
    durable[folder.first] = make_durable(*folder.first, folder.second) == 0;
  }
  std::set<const folder_handle*> deleted_in;
  for (const pending_delete& p : batch->pending) {
    if (!console_ok()) break;  // a deletion the user can't be told of waits for another run
    if (!durable[p.folder]) {
      keep(p.wav_shown, "its MEL file could not be flushed");
    } else if (delete_if_safe(p, batch)) {
      deleted_in.insert(p.folder);
    }
  }
  for (const folder_handle* folder : deleted_in) flush_folder(*folder);
  batch->pending.clear();
}

// Called after every entry, so that no conversion, failed or not, holds the
// group back for long.
void delete_pending_if_due(batch_state* batch) {
  if (batch->pending.size() >= max_pending ||
      (!batch->pending.empty() &&
       std::chrono::steady_clock::now() - batch->oldest_pending >= max_pending_age)) {
    delete_pending(batch);
  }
}

void process_entry(const folder_handle& folder, const std::string& shown_folder,
                   const folder_entry& entry, batch_state* batch) {
  const name_rules& rules = platform_name_rules();
  // Sized for the longest name a search returns, in UTF-8 on Windows: no
  // name is skipped or cut.
  char wav_name[max_name_bytes + 1];
  char mel_name[max_name_bytes + sizeof ".mel"];
  name_parts parts;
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
  split_name(wav_name, rules, &parts);
  if (!make_mel_name(parts, mel_name, sizeof mel_name)) return;  // a base always fits

  std::string mel_shown = shown_folder + mel_name;
  file_identity wav_id;
  file_identity mel_id;
  bool mel_exists = identity_of(folder, mel_name, &mel_id) == 1;
  if (equal_names(wav_name, mel_name, rules.ignores_case) ||
      (mel_exists && target_identity_of(folder, wav_name, &wav_id) == 1 && same_file(wav_id, mel_id))) {
    console_line({"Skipping ", wav_shown.c_str(), ": it is its own MEL file"});
    return;
  }
  if (mel_exists && batch->written.count(key_of(mel_id))) {
    console_line({"Skipping ", wav_shown.c_str(), ": ", mel_shown.c_str(),
                  " was already written by this run"});
    return;
  }

  converted_files files;
  conversion_names names = {wav_name, mel_name, wav_shown.c_str(), mel_shown.c_str()};
  if (convert_file(folder, names, &files) != converted) return;
  batch->written.insert(key_of(files.mel));
  // A conversion whose lines didn't reach the user deletes nothing.
  if (!batch->delete_converted || !console_ok()) return;
  if (files.changed || !files.whole) {
    keep(wav_shown, files.changed ? "it changed after it was converted"
                                  : "it holds bytes that were not converted");
    return;
  }
  if (!files.owner_matches) {
    // Its owner would be left with the recording only in a file they can't control.
    keep(wav_shown, "its MEL file could not be given its owner");
    return;
  }
  if (files.flush_failed) {
    keep(wav_shown, "its MEL file could not be flushed");
    return;
  }
  if (batch->pending.empty()) batch->oldest_pending = std::chrono::steady_clock::now();
  batch->pending.push_back(
      pending_delete{&folder, wav_name, wav_shown, files.wav, mel_name, files.mel});
}

// A pattern's folder is let go once nothing pending points at it, and a
// run over more folders than folders_to_hold() (names a shell expanded
// across many) flushes its group early, so that no run needs more
// descriptors than a low limit leaves.

// Closes the folders that no pending deletion needs.
void release_folders(batch_state* batch) {
  std::set<const folder_handle*> needed;
  for (const pending_delete& p : batch->pending) needed.insert(p.folder);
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
    delete_pending(batch);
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
  // Each character as typed takes at most three bytes inside.
  char search_pattern[3 * max_pattern_length + 1];
  std::vector<folder_entry> entries;
  size_t length = strlen(pattern);
  size_t typed = rules.counts_utf16_units ? utf16_length(pattern) : length;
  const folder_handle* folder = nullptr;
  std::string shown_folder;
  // A pattern too long for the search is never cut into another one.
  if (typed <= max_pattern_length && length < sizeof search_pattern) {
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
    delete_pending_if_due(batch);
  }
  return 0;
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
  delete_pending(&batch);
  return console_ok() ? status : 1;
}
