// When two names in a folder are one name: byte for byte where the folder's
// file system is known to compare so, else after Unicode case folding, as
// FAT, exFAT, NTFS and casefold folders take them.

#include <string.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <utf8proc.h>

#include <map>
#include <utility>

#include "platform/linux_rules.h"
#include "platform/match.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"

namespace {

// Whether a folder compares names byte for byte, by its identity: one
// question of its flags for the whole run, and none where its file system
// has no folders that fold case.
bool learn_names_are_bytes(const folder_handle& folder) {
#if defined(__linux__)
  unsigned long type = static_cast<unsigned long>(folder.file_system);
  if (!folds_case_by_folder(type)) return compares_name_bytes(type, false, 0);
  // The kernel writes an int, whatever the request's declared type.
  int flags = 0;
  bool read = ioctl(fd_of(folder.handle), FS_IOC_GETFLAGS, &flags) == 0;
  return compares_name_bytes(type, read, static_cast<unsigned int>(flags));
#else
  // Other systems' file systems (APFS, HFS+) fold case by default.
  (void)folder;
  return false;
#endif
}

// Canonical order of the combining marks that follow a character: the
// order a decomposition gives marks of different classes, whatever order
// the name held them in.
void order_marks(utf8proc_int32_t* points, utf8proc_ssize_t count) {
  for (utf8proc_ssize_t i = 1; i < count; ++i) {
    for (utf8proc_ssize_t j = i; j > 0; --j) {
      int before = utf8proc_get_property(points[j - 1])->combining_class;
      int after = utf8proc_get_property(points[j])->combining_class;
      if (after == 0 || before <= after) break;
      std::swap(points[j - 1], points[j]);
    }
  }
}

}  // namespace

bool names_are_bytes(const folder_handle& folder) {
  static std::map<std::pair<uint64_t, uint64_t>, bool> known;
  std::pair<uint64_t, uint64_t> id(folder.identity.volume, folder.identity.index);
  auto found = known.find(id);
  if (found == known.end()) found = known.emplace(id, learn_names_are_bytes(folder)).first;
  return found->second;
}

std::string case_folded(const char* name, size_t length) {
  std::string key;
  key.reserve(length);
  const utf8proc_uint8_t* at = reinterpret_cast<const utf8proc_uint8_t*>(name);
  const utf8proc_uint8_t* end = at + length;
  // One character and the combining marks after it, folded together so that
  // their order can be made canonical.
  utf8proc_int32_t points[64];
  utf8proc_ssize_t count = 0;
  auto flush = [&]() {
    order_marks(points, count);
    for (utf8proc_ssize_t i = 0; i < count; ++i) {
      utf8proc_uint8_t bytes[4];
      utf8proc_ssize_t n = utf8proc_encode_char(points[i], bytes);
      key.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
    }
    count = 0;
  };
  while (at < end) {
    if (*at < 0x80) {
      flush();
      key.push_back(fold_case(static_cast<char>(*at++)));
      continue;
    }
    utf8proc_int32_t point;
    utf8proc_ssize_t took = utf8proc_iterate(at, end - at, &point);
    if (took <= 0) {
      // A byte of no character stands for itself.
      flush();
      key.push_back(static_cast<char>(*at++));
      continue;
    }
    at += took;
    // The upper case first, as FAT, exFAT and NTFS compare (an upcase
    // table), then the folding, as Linux's casefold folders compare: names
    // that either takes for one share the key.
    utf8proc_int32_t folded[18];
    int boundary = 0;
    utf8proc_ssize_t n = utf8proc_decompose_char(utf8proc_toupper(point), folded, 18,
                                                 static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD | UTF8PROC_DECOMPOSE),
                                                 &boundary);
    if (n <= 0 || n > 18) {
      flush();
      key.append(reinterpret_cast<const char*>(at - took), static_cast<size_t>(took));
      continue;
    }
    for (utf8proc_ssize_t i = 0; i < n; ++i) {
      bool starter = utf8proc_get_property(folded[i])->combining_class == 0;
      if (starter || count == static_cast<utf8proc_ssize_t>(sizeof points / sizeof points[0])) flush();
      points[count++] = folded[i];
    }
  }
  flush();
  return key;
}

void name_key(const folder_handle& folder, const char* name, size_t length, std::string* key) {
  if (!names_are_bytes(folder)) {
    *key = case_folded(name, length);
    return;
  }
  key->assign(name, length);
  for (char& c : *key) c = fold_case(c);
}

bool same_name(const folder_handle& folder, const char* a, const char* b) {
  if (strcmp(a, b) == 0) return true;
  if (names_are_bytes(folder)) return false;
  return case_folded(a, strlen(a)) == case_folded(b, strlen(b));
}

bool listed_as_spelled(const folder_handle& folder, const char* name) { return listing_holds(folder, name); }
