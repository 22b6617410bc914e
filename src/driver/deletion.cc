#include "driver/deletion.h"

#include <string.h>

#include <set>
#include <string_view>
#include <unordered_set>

#include "driver/split_name.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/temp_name.h"

namespace {

// Flushing MEL files one by one costs a journal commit each, many times the
// cost of writing a small file; a group costs about one. The group is bounded
// so that deletions follow their conversions closely: an interrupt keeps the
// WAV files of the group, whose MEL files are there too.
const size_t max_pending = 1024;
const std::chrono::milliseconds max_pending_age(1000);

std::pair<uint64_t, uint64_t> key_of(const file_identity& id) { return {id.volume, id.index}; }

typedef std::unordered_set<std::string_view> name_set;  // of strings kept elsewhere

std::string mel_key(const folder_handle& folder, const std::string& mel_name) {
  std::string key;
  name_key(folder, mel_name.c_str(), mel_name.size(), &key);
  return key;
}

// Sets `key` to the key of the MEL name that `name` would have, as
// mel_name_of gives it: the base name, up to the last '.', and ".mel",
// whose key `mel_suffix` is. Returns false when it doesn't fit. Cheap, for
// it is asked of every entry of the folder, into the same room each time.
bool folded_mel_key(const folder_handle& folder, const char* name, const std::string& mel_suffix,
                    std::string* key) {
  const char* dot = strrchr(name, '.');
  size_t base = dot ? static_cast<size_t>(dot - name) : strlen(name);
  if (base > max_name_bytes) return false;
  name_key(folder, name, base, key);
  key->append(mel_suffix);
  return true;
}

// Adds `name`, an entry of the folder, under the key of the MEL name it
// would be converted into, unless it can't be converted at all.
void add_by_mel_name(const folder_handle& folder, const std::string& name, entries_by_mel_name* by_mel) {
  char mel[max_name_bytes + sizeof ".mel"];
  if (name.size() > max_name_bytes || is_temporary_name(name.c_str())) return;
  if (!mel_name_of(name.c_str(), platform_name_rules(), mel, sizeof mel)) return;
  (*by_mel)[mel_key(folder, mel)].push_back(name);
}

// Lists the folder as it stands now into `by_mel`: the entries whose MEL
// name has the key of one among `wanted`, or with no `wanted`, every one.
void list_by_mel_name(const folder_handle& folder, const name_set* wanted, entries_by_mel_name* by_mel) {
  std::string key;
  const std::string mel_suffix = mel_key(folder, ".mel");
  auto may_share = [&](const char* name) {
    return !wanted || (folded_mel_key(folder, name, mel_suffix, &key) && wanted->count(std::string_view(key)) > 0);
  };
  std::vector<folder_entry> entries;
  // A folder that can't be listed names nothing: the other checks decide.
  if (!list_entries_now(folder, may_share, &entries)) return;
  for (const folder_entry& entry : entries) {
    if (entry.is_folder || !entry.usable) continue;
    add_by_mel_name(folder, entry.name, by_mel);
  }
}

// Whether an entry known under the key of the MEL name of some WAV file
// of `group` is neither that WAV file nor its MEL file, by its very name:
// only a listing can tell what it is now.
bool may_be_shared(const std::vector<const pending_delete*>& group, const entries_by_mel_name& known) {
  for (const pending_delete* p : group) {
    auto found = known.find(mel_key(*p->folder, p->mel_name));
    if (found == known.end()) continue;
    for (const std::string& name : found->second) {
      if (name != p->wav_name && name != p->mel_name) return true;
    }
  }
  return false;
}

// The entries of the folder that a check of `group`, its WAV files there,
// needs: every one that would be converted into one of their MEL names, as
// the folder stands after the group's flush. `listed` holds a listing
// made for it. A watched folder is listed whole once, and then only when
// a name made since, or known from before, may be another file's of the
// same MEL name; the listing of a folder whose names were not all noted
// is made after its watch starts again, so that none made in between is
// missed.
const entries_by_mel_name& entries_to_check(const folder_handle& folder,
                                            const std::vector<const pending_delete*>& group,
                                            known_entries* known, entries_by_mel_name* listed) {
  auto note = [&folder, known](const char* name) { add_by_mel_name(folder, name, &known->by_mel_name); };
  if (known->watched && names_made_in(folder, note)) {
    // None but the group's own names under its MEL names: none is shared.
    static const entries_by_mel_name none;
    if (!may_be_shared(group, known->by_mel_name)) return none;
  } else {
    known->by_mel_name.clear();
    known->watched = watch_names(folder);
    if (known->watched) {
      list_by_mel_name(folder, nullptr, &known->by_mel_name);
      return known->by_mel_name;
    }
  }
  std::vector<std::string> keys;
  for (const pending_delete* p : group) keys.push_back(mel_key(folder, p->mel_name));
  name_set wanted(keys.begin(), keys.end());
  list_by_mel_name(folder, &wanted, listed);
  return *listed;
}

// Whether `name`, an entry of the folder, is the MEL file of `p` itself:
// by its very name, or by identity. Another spelling that the folder takes
// for the same name is not enough: a FUSE server may give it an identity
// of its own, and one that doesn't fold case holds two files there; it
// then keeps the WAV file.
bool is_the_mel_file(const std::string& name, const pending_delete& p) {
  if (name == p.mel_name) return true;
  file_identity id;
  return identity_of(*p.folder, name.c_str(), &id) == 1 && same_file(id, p.written_mel);
}

// Returns another entry of the folder than the WAV file of `p` and its MEL
// file that would be converted into that same MEL file, or null. A later
// run would convert it over the only copy of this recording once this WAV
// file were gone: a.WAV beside a.wav, b.wav beside b.wave, c beside c.wav,
// and where the folder folds case, É.wav beside é.wave.
const std::string* shares_mel_name(const pending_delete& p, const entries_by_mel_name& by_mel) {
  if (by_mel.empty()) return nullptr;
  auto found = by_mel.find(mel_key(*p.folder, p.mel_name));
  if (found == by_mel.end()) return nullptr;
  const name_rules& rules = platform_name_rules();
  char mel[max_name_bytes + sizeof ".mel"];
  for (const std::string& name : found->second) {
    if (name == p.wav_name || is_the_mel_file(name, p)) continue;
    if (!mel_name_of(name.c_str(), rules, mel, sizeof mel)) continue;
    if (same_name(*p.folder, mel, p.mel_name.c_str())) return &name;
    // The same name but for the case of an ASCII letter, where the folder
    // is known to compare bytes: one file only where it ignores case all
    // the same (xfs's ASCII-only form), which their identities tell.
    file_identity theirs, ours;
    if (identity_of(*p.folder, mel, &theirs) == 1 && identity_of(*p.folder, p.mel_name.c_str(), &ours) == 1 &&
        same_file(theirs, ours)) {
      return &name;
    }
  }
  return nullptr;
}

// Deletes one WAV file of a flushed group, on evidence only: its MEL name
// still holds the MEL file this run wrote and flushed, no other file of the
// folder has that MEL name, and the WAV file is the one that was read,
// unchanged, with no writer. Returns true when it deleted the file.
bool delete_if_safe(pending_delete& p, const written_file& mel, const entries_by_mel_name& by_mel,
                    deletion_group* group) {
  std::string wav_shown = p.folder_shown + p.wav_name;
  if (!holds_written(*p.folder, mel)) {
    keep(wav_shown, "its MEL file was replaced");
    return false;
  }
  if (mel.passed_over) {
    // Its name held something else at the flush, and the file written
    // again now: moved away and back, it was never flushed.
    keep(wav_shown, "its MEL file could not be flushed");
    return false;
  }
  if (const std::string* other = shares_mel_name(p, by_mel)) {
    std::string why = p.folder_shown + *other + " would also be converted to " + p.folder_shown + p.mel_name;
    keep(wav_shown, why.c_str());
    return false;
  }
  // Another name of this file, deleted by this run, took a link from it
  // and so changed its change time: nothing of its content.
  file_state expected = p.converted_wav;
  auto deleted = group->deleted.find(key_of(expected.identity));
  if (deleted != group->deleted.end() && same_state(deleted->second.before, expected)) {
    expected = deleted->second.after;
  }
  file_state after;
  delete_outcome outcome;
  if (p.wav_open) {
    p.wav_open = false;
    outcome = delete_kept_unchanged(*p.folder, p.wav_name.c_str(), &p.wav_file, expected, &after);
  } else {
    outcome = delete_unchanged(*p.folder, p.wav_name.c_str(), expected, &after);
  }
  switch (outcome) {
    case wav_deleted:
      // A file of one name leaves no other to excuse.
      if (!same_state(after, expected)) {
        group->deleted[key_of(expected.identity)] = deleted_name{p.converted_wav, after};
      }
      return true;
    case wav_changed:
      keep(wav_shown, "it changed after it was converted");
      break;
    case wav_busy:
      keep(wav_shown, "another program has it open for writing");
      break;
    case wav_in_use:
      keep(wav_shown, "another program has it open");
      break;
    case wav_gone:
    case wav_not_deleted:  // a refused deletion is not reported
      break;
  }
  return false;
}

}  // namespace

void keep(const std::string& wav_shown, const char* why) {
  console_line({"Keeping ", wav_shown.c_str(), ": ", why});
}

void add_pending(deletion_group* group, pending_delete wav) {
  if (group->pending.empty()) group->oldest = std::chrono::steady_clock::now();
  if (wav.wav_open) ++group->inputs_open;
  group->pending.push_back(std::move(wav));
}

bool may_keep_open(const deletion_group& group) {
  static const size_t most = inputs_to_keep();
  return group.inputs_open + inputs_closing() < most;
}

bool deletion_due(const deletion_group& group) {
  return group.pending.size() >= max_pending ||
         (!group.pending.empty() && std::chrono::steady_clock::now() - group.oldest >= max_pending_age);
}

namespace {

// delete_pending() for the WAV files `wavs`, the group's or the group
// before's.
void delete_flushed(deletion_group* group, std::vector<pending_delete>* wavs) {
  if (wavs->empty()) return;
  // The last conversion's line is out before any of its WAV files goes:
  // should it fail, nothing is deleted.
  console_flush();
  // The MEL files of each folder, in the order of the group, flushed
  // together.
  std::map<const folder_handle*, std::vector<written_file>> mel_names;
  std::map<const folder_handle*, std::vector<const pending_delete*>> of_folder;
  size_t opened = 0;
  for (const pending_delete& p : *wavs) {
    mel_names[p.folder].push_back(written_file{p.mel_name, p.written_mel, false});
    of_folder[p.folder].push_back(&p);
    if (p.wav_open) ++opened;
  }
  std::map<const folder_handle*, entries_by_mel_name> listed;
  std::map<const folder_handle*, const entries_by_mel_name*> by_mel;
  for (auto& folder : mel_names) {
    make_durable(*folder.first, &folder.second);
    // As the folder stands after the flush, just before the deletions.
    const file_identity& id = folder.first->identity;
    by_mel[folder.first] = &entries_to_check(*folder.first, of_folder[folder.first],
                                             &group->folders[{id.volume, id.index}], &listed[folder.first]);
  }
  std::map<const folder_handle*, size_t> next;  // the next of each folder's MEL files
  std::set<const folder_handle*> deleted_in;
  for (pending_delete& p : *wavs) {
    if (!console_ok()) break;  // a deletion the user can't be told of waits for another run
    const written_file& mel = mel_names[p.folder][next[p.folder]++];
    if (!mel.durable) {
      keep(p.folder_shown + p.wav_name, "its MEL file could not be flushed");
    } else if (delete_if_safe(p, mel, *by_mel[p.folder], group)) {
      deleted_in.insert(p.folder);
    }
  }
  for (const folder_handle* folder : deleted_in) flush_folder(*folder);
  for (pending_delete& p : *wavs) {
    if (p.wav_open) close_input(&p.wav_file);
  }
  group->inputs_open -= opened;
  wavs->clear();
}

}  // namespace

void start_deletions(deletion_group* group) {
  delete_flushed(group, &group->flushing);
  if (!console_ok()) return;
  // Only a full group is flushed beside the conversions after it, which
  // are of small files and soon fill the next: one closed by its age is of
  // long conversions, and one more after it would hold its deletions back
  // for as long. Where a flush can't wait beside them, it is made now too.
  bool started = false;
  if (group->pending.size() >= max_pending) {
    std::set<const folder_handle*> folders;
    for (const pending_delete& p : group->pending) folders.insert(p.folder);
    for (const folder_handle* folder : folders) {
      if (start_flush(*folder)) started = true;
    }
  }
  if (!started) {
    delete_flushed(group, &group->pending);
    return;
  }
  group->flushing.swap(group->pending);
}

void delete_if_flushed(deletion_group* group) {
  if (!group->flushing.empty() && !flush_running()) delete_flushed(group, &group->flushing);
}

void delete_pending(deletion_group* group) {
  delete_flushed(group, &group->flushing);
  delete_flushed(group, &group->pending);
}
