// The listing of a folder: read once for the run, whatever the number of
// patterns that name it, and matched against each pattern.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <utility>

#include "platform/match.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"

namespace {

// Closes a listing on every way out, a lack of memory among them.
struct folder_listing {
  DIR* dir;
  ~folder_listing() {
    if (dir) closedir(dir);
  }
};

// A folder's entries as it was first listed, for every pattern of the run
// that names it: one listing however many names the shell expanded, and no
// MEL file that an earlier pattern wrote ever taken for an entry.
struct listed_entry {
  std::string name;
  unsigned char type;  // as the listing gave it (DT_DIR, DT_LNK, ...)
};

struct folder_listing_cache {
  std::vector<listed_entry> entries;  // in byte order of their names
  // Each name with its ASCII letters in lower case, with its entry's
  // index: a pattern without wildcards (a name the shell expanded) is
  // found by a look-up, not a pass over the folder.
  std::vector<std::pair<std::string, size_t>> by_folded_name;
  // Where the folder's names fold case (names_are_bytes false): each
  // name's key, in order, made at the first question that needs them.
  std::vector<std::string> keys;
  bool keyed = false;
};

// By the folder's identity: a folder let go and opened again by a later
// pattern is not listed again.
std::map<std::pair<uint64_t, uint64_t>, folder_listing_cache> listings;

// Reads the folder's entries, in the order the folder gives them, handing
// each one's name and type to `take`. Returns false when the listing fails.
template <typename Take>
bool read_folder(int folder_fd, Take take) {
  // A listing of its own, from the first entry: the held descriptor's
  // position is never moved.
  int fd = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  folder_listing listing{fdopendir(fd)};
  if (!listing.dir) {
    checked_close(fd);
    return false;
  }
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(listing.dir);
    if (!entry) break;
    unsigned char type = 0;
#ifdef DT_DIR
    type = entry->d_type;
#endif
    take(entry->d_name, type);
  }
  // A listing cut short by an error is a failed search, not a short folder.
  return errno == 0;
}

// Lists the folder into `cache`. Returns false when the listing fails.
bool list_folder(int folder_fd, folder_listing_cache* cache) {
  bool listed = read_folder(folder_fd, [cache](const char* name, unsigned char type) {
    cache->entries.push_back(listed_entry{name, type});
  });
  if (!listed) return false;
  std::sort(cache->entries.begin(), cache->entries.end(),
            [](const listed_entry& a, const listed_entry& b) { return a.name < b.name; });
  for (size_t i = 0; i < cache->entries.size(); ++i) {
    cache->by_folded_name.emplace_back(folded(cache->entries[i].name.c_str()), i);
  }
  std::sort(cache->by_folded_name.begin(), cache->by_folded_name.end());
  return true;
}

bool is_folder_entry(int folder_fd, const listed_entry& entry) {
#ifdef DT_DIR
  if (entry.type == DT_DIR) return true;
  if (entry.type != DT_UNKNOWN && entry.type != DT_LNK) return false;
#endif
  // A link to a folder is a folder, as the Windows search reports it.
  struct stat st;
  return fstatat(folder_fd, entry.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// The listing of the folder, made at its first pattern. Null when the
// folder can't be listed.
folder_listing_cache* listing_of(const folder_handle& folder) {
  std::pair<uint64_t, uint64_t> key(folder.identity.volume, folder.identity.index);
  auto cached = listings.find(key);
  if (cached == listings.end()) {
    folder_listing_cache cache;
    if (!list_folder(fd_of(folder.handle), &cache)) return nullptr;
    cached = listings.emplace(key, std::move(cache)).first;
  }
  return &cached->second;
}

// The indexes of the entries that `name_pattern` matches, in byte order.
std::vector<size_t> matching(const folder_listing_cache& cache, const char* name_pattern) {
  std::vector<size_t> matched;
  if (strpbrk(name_pattern, "*?") == nullptr) {
    auto range = std::equal_range(
        cache.by_folded_name.begin(), cache.by_folded_name.end(),
        std::make_pair(folded(name_pattern), size_t{0}),
        [](const std::pair<std::string, size_t>& a, const std::pair<std::string, size_t>& b) {
          return a.first < b.first;
        });
    for (auto it = range.first; it != range.second; ++it) matched.push_back(it->second);
    std::sort(matched.begin(), matched.end());
  } else {
    for (size_t i = 0; i < cache.entries.size(); ++i) {
      if (wildcard_match(name_pattern, cache.entries[i].name.c_str())) matched.push_back(i);
    }
  }
  return matched;
}

}  // namespace

bool find_entries(const folder_handle& folder, const char* name_pattern,
                  std::vector<folder_entry>* entries) {
  entries->clear();
  const folder_listing_cache* cache = listing_of(folder);
  if (!cache) return false;
  for (size_t i : matching(*cache, name_pattern)) {
    const listed_entry& entry = cache->entries[i];
    entries->push_back(folder_entry{entry.name, is_folder_entry(fd_of(folder.handle), entry), true});
  }
  return !entries->empty();
}

bool may_be_listed(const folder_handle& folder, const char* name) {
  folder_listing_cache* cache = listing_of(folder);
  if (!cache) return true;
  if (!names_are_bytes(folder)) {
    if (!cache->keyed) {
      cache->keys.resize(cache->entries.size());
      for (size_t i = 0; i < cache->entries.size(); ++i) {
        const std::string& entry = cache->entries[i].name;
        name_key(folder, entry.c_str(), entry.size(), &cache->keys[i]);
      }
      std::sort(cache->keys.begin(), cache->keys.end());
      cache->keyed = true;
    }
    std::string key;
    name_key(folder, name, strlen(name), &key);
    return std::binary_search(cache->keys.begin(), cache->keys.end(), key);
  }
  auto folded_name = std::make_pair(folded(name), size_t{0});
  auto found = std::lower_bound(
      cache->by_folded_name.begin(), cache->by_folded_name.end(), folded_name,
      [](const std::pair<std::string, size_t>& a, const std::pair<std::string, size_t>& b) { return a.first < b.first; });
  return found != cache->by_folded_name.end() && found->first == folded_name.first;
}

bool listing_holds(const folder_handle& folder, const char* name) {
  const folder_listing_cache* cache = listing_of(folder);
  if (!cache) return true;
  auto found = std::lower_bound(cache->entries.begin(), cache->entries.end(), name,
                                [](const listed_entry& entry, const char* wanted) { return entry.name < wanted; });
  return found != cache->entries.end() && found->name == name;
}

bool list_entries_now(const folder_handle& folder, const std::function<bool(const char* name)>& wanted,
                      std::vector<folder_entry>* entries) {
  entries->clear();
  int folder_fd = fd_of(folder.handle);
  return read_folder(folder_fd, [&](const char* name, unsigned char type) {
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || !wanted(name)) return;
    listed_entry entry{name, type};
    entries->push_back(folder_entry{entry.name, is_folder_entry(folder_fd, entry), true});
  });
}
