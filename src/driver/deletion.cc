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

// The entries of one folder by the key (name_key) of the MEL name each
// would be converted into: every entry korven could convert, whatever the
// pattern, as the folder holds them now; only those whose MEL name has the
// key of one among `wanted`, the pending ones, are kept.
typedef std::map<std::string, std::vector<std::string>> entries_by_mel_name;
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

void list_by_mel_name(const folder_handle& folder, const name_set& wanted, entries_by_mel_name* by_mel) {
  std::string key;
  const std::string mel_suffix = mel_key(folder, ".mel");
  auto may_share = [&](const char* name) {
    return folded_mel_key(folder, name, mel_suffix, &key) && wanted.count(std::string_view(key)) > 0;
  };
  std::vector<folder_entry> entries;
  // A folder that can't be listed names nothing: the other checks decide.
  if (!list_entries_now(folder, may_share, &entries)) return;
  const name_rules& rules = platform_name_rules();
  char mel[max_name_bytes + sizeof ".mel"];
  for (const folder_entry& entry : entries) {
    const char* name = entry.name.c_str();
    if (entry.is_folder || !entry.usable || entry.name.size() > max_name_bytes || is_temporary_name(name)) continue;
    if (!mel_name_of(name, rules, mel, sizeof mel)) continue;
    (*by_mel)[mel_key(folder, mel)].push_back(entry.name);
  }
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
bool delete_if_safe(const pending_delete& p, const entries_by_mel_name& by_mel, deletion_group* group) {
  std::string wav_shown = p.folder_shown + p.wav_name;
  if (!holds_written(*p.folder, written_file{p.mel_name, p.written_mel, false})) {
    keep(wav_shown, "its MEL file was replaced");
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
  switch (delete_unchanged(*p.folder, p.wav_name.c_str(), expected, &after)) {
    case wav_deleted:
      group->deleted[key_of(expected.identity)] = deleted_name{p.converted_wav, after};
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
  group->pending.push_back(std::move(wav));
}

bool deletion_due(const deletion_group& group) {
  return group.pending.size() >= max_pending ||
         (!group.pending.empty() && std::chrono::steady_clock::now() - group.oldest >= max_pending_age);
}

void delete_pending(deletion_group* group) {
  if (group->pending.empty()) return;
  // The MEL files of each folder, in the order of the group, flushed
  // together.
  std::map<const folder_handle*, std::vector<written_file>> mel_names;
  for (const pending_delete& p : group->pending) {
    mel_names[p.folder].push_back(written_file{p.mel_name, p.written_mel, false});
  }
  std::map<const folder_handle*, entries_by_mel_name> by_mel;
  for (auto& folder : mel_names) {
    make_durable(*folder.first, &folder.second);
    // As the folder stands after the flush, just before the deletions.
    std::vector<std::string> folded_names;
    for (const written_file& mel : folder.second) folded_names.push_back(mel_key(*folder.first, mel.name));
    name_set wanted(folded_names.begin(), folded_names.end());
    list_by_mel_name(*folder.first, wanted, &by_mel[folder.first]);
  }
  std::map<const folder_handle*, size_t> next;  // the next of each folder's MEL files
  std::set<const folder_handle*> deleted_in;
  for (const pending_delete& p : group->pending) {
    if (!console_ok()) break;  // a deletion the user can't be told of waits for another run
    if (!mel_names[p.folder][next[p.folder]++].durable) {
      keep(p.folder_shown + p.wav_name, "its MEL file could not be flushed");
    } else if (delete_if_safe(p, by_mel[p.folder], group)) {
      deleted_in.insert(p.folder);
    }
  }
  for (const folder_handle* folder : deleted_in) flush_folder(*folder);
  group->pending.clear();
}
