#include "driver/batch.h"

#include <string.h>

#include <chrono>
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
  std::string wav_path;
  file_state converted_wav;  // the file as it was read
  std::string mel_path;
  file_identity written_mel;  // the MEL file this run put under that name
};

// Everything the loop needs for one entry.
struct batch_state {
  std::string folder;  // the pattern's drive and folder, as typed
  bool delete_converted;
  std::set<std::pair<uint64_t, uint64_t>> written;  // MEL files this run wrote
  std::vector<pending_delete> pending;
  std::chrono::steady_clock::time_point oldest_pending;
};

// Flushing MEL files one by one costs a journal commit each, many times the
// cost of writing a small file; a group costs about one. The group is bounded
// so that deletions follow their conversions closely: an interrupt keeps the
// WAV files of the group, whose MEL files are there too.
const size_t max_pending = 1024;
const std::chrono::milliseconds max_pending_age(1000);

// Says why -R keeps a converted WAV file.
void keep(const std::string& wav_path, const char* why) {
  console_line({"Keeping ", wav_path.c_str(), ": ", why});
}

// Deletes one WAV file of a flushed group, on evidence only: its MEL name
// still refers to the MEL file this run wrote and flushed, and the WAV file
// is the one that was read, unchanged, with no writer.
void delete_if_safe(const pending_delete& p) {
  file_identity mel;
  if (identity_of(p.mel_path.c_str(), &mel) != 1 || !same_file(mel, p.written_mel)) {
    keep(p.wav_path, "its MEL file was replaced");
    return;
  }
  switch (delete_unchanged(p.wav_path.c_str(), p.converted_wav)) {
    case wav_changed:
      keep(p.wav_path, "it changed after it was converted");
      break;
    case wav_busy:
      keep(p.wav_path, "another program has it open for writing");
      break;
    case wav_deleted:
    case wav_gone:
    case wav_not_deleted:  // a refused deletion is not reported
      break;
  }
}

// Deletes what it can of the pending WAV files once their MEL files are on
// stable storage.
void delete_pending(batch_state* batch) {
  if (batch->pending.empty()) return;
  std::vector<std::string> mel_paths;
  for (const pending_delete& p : batch->pending) mel_paths.push_back(p.mel_path);
  bool durable = make_durable(mel_paths) == 0;
  for (const pending_delete& p : batch->pending) {
    if (!console_ok()) break;  // a deletion the user can't be told of waits for another run
    if (durable) {
      delete_if_safe(p);
    } else {
      keep(p.wav_path, "its MEL file could not be flushed");
    }
  }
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

void process_entry(const char* entry_name, batch_state* batch) {
  const name_rules& rules = platform_name_rules();
  // Sized for the longest name a search returns, in UTF-8 on Windows: no
  // name is skipped or cut.
  char wav_name[max_name_bytes + 1];
  char mel_name[max_name_bytes + sizeof ".mel"];
  name_parts parts;
  // Another run's leftover, killed before it could remove it: nobody's
  // recording, and not this run's to delete.
  if (is_temporary_name(entry_name)) return;
  if (strlen(entry_name) >= sizeof wav_name) return;  // no search returns one
  memcpy(wav_name, entry_name, strlen(entry_name) + 1);
  split_name(wav_name, rules, &parts);
  if (!make_mel_name(parts, mel_name, sizeof mel_name)) return;  // a base always fits

  std::string wav_path = batch->folder + wav_name;
  std::string mel_path = batch->folder + mel_name;
  file_identity wav_id;
  file_identity mel_id;
  bool mel_exists = identity_of(mel_path.c_str(), &mel_id) == 1;
  if (equal_names(wav_name, mel_name, rules.ignores_case) ||
      (mel_exists && identity_of(wav_path.c_str(), &wav_id) == 1 && same_file(wav_id, mel_id))) {
    console_line({"Skipping ", wav_path.c_str(), ": it is its own MEL file"});
    return;
  }
  if (mel_exists && batch->written.count({mel_id.volume, mel_id.index})) {
    console_line({"Skipping ", wav_path.c_str(), ": ", mel_path.c_str(),
                  " was already written by this run"});
    return;
  }

  converted_files files;
  if (convert_file(wav_path.c_str(), mel_path.c_str(), &files) != converted) return;
  batch->written.insert({files.mel.volume, files.mel.index});
  // A conversion whose lines didn't reach the user deletes nothing.
  if (!batch->delete_converted || !console_ok()) return;
  if (files.changed || !files.whole) {
    keep(wav_path, files.changed ? "it changed after it was converted"
                                 : "it holds bytes that were not converted");
    return;
  }
  if (batch->pending.empty()) batch->oldest_pending = std::chrono::steady_clock::now();
  batch->pending.push_back(pending_delete{wav_path, files.wav, mel_path, files.mel});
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
  bool found = false;
  size_t folder = 0;
  // A pattern too long for the search is never cut into another one.
  if (typed <= max_pattern_length && length < sizeof search_pattern) {
    memcpy(search_pattern, pattern, length + 1);
    folder = folder_length(search_pattern, rules);
    found = find_entries(search_pattern, folder, &entries);
  }
  if (!found) {
    console_line({"No files matching ", pattern});
    return 1;
  }

  batch->folder.assign(search_pattern, folder);
  for (const folder_entry& entry : entries) {
    if (entry.is_folder) continue;
    process_entry(entry.name.c_str(), batch);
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
  }
  // What is pending was converted and reported.
  delete_pending(&batch);
  return console_ok() ? status : 1;
}
