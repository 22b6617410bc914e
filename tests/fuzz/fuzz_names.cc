// Checks both folder-search matchers against plain recursive readings of
// their rules, on short patterns and names drawn from the characters that
// matter to them, split_name against what its parts must always be, and
// the case fold of names against what the checks of one MEL name need.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "driver/split_name.h"
#include "platform/match.h"
#include "platform/platform.h"

namespace {

void fail(int line) {
  fprintf(stderr, "fuzz_names.cc:%d: check failed\n", line);
  abort();
}
#define check(holds) ((holds) ? (void)0 : fail(__LINE__))

// POSIX: '*', '?', and bytes one at a time, a character being a lead byte
// C2-F4 and the continuation bytes it calls for.
size_t posix_char_length(const char* s) {
  unsigned char lead = static_cast<unsigned char>(*s);
  size_t length = (lead >= 0xC2 && lead <= 0xDF) ? 2 : (lead >= 0xE0 && lead <= 0xEF) ? 3
                : (lead >= 0xF0 && lead <= 0xF4) ? 4 : 1;
  for (size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

char fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool posix_reference(const char* p, const char* n) {
  if (*p == '\0') return *n == '\0';
  if (*p == '*') {
    for (const char* rest = n;; rest += posix_char_length(rest)) {
      if (posix_reference(p + 1, rest)) return true;
      if (*rest == '\0') return false;
    }
  }
  if (*n == '\0') return false;
  if (*p == '?') return posix_reference(p + 1, n + posix_char_length(n));
  return fold(*p) == fold(*n) && posix_reference(p + 1, n + 1);
}

// Windows: the pattern loses trailing dots and spaces; "*.*" is "*"; '?' is
// the DOS '?'; a '*' that stood before a '.' is the DOS star; a '.' before a
// '?' or '*' is the DOS dot.
enum kind { lit, star, dos_star, dos_qm, dos_dot };
struct part {
  kind k;
  char16_t c;
};

std::vector<part> windows_parts(const std::u16string& typed) {
  std::u16string kept = typed;
  while (!kept.empty() && (kept.back() == u'.' || kept.back() == u' ')) kept.pop_back();
  if (kept == u"*.*") return {part{star, 0}};
  std::vector<part> parts;
  for (size_t i = 0; i < kept.size(); ++i) {
    char16_t c = kept[i];
    char16_t after = i + 1 < typed.size() ? typed[i + 1] : 0;
    char16_t kept_after = i + 1 < kept.size() ? kept[i + 1] : 0;
    if (c == u'?') parts.push_back(part{dos_qm, c});
    else if (c == u'*') parts.push_back(part{after == u'.' ? dos_star : star, c});
    else if (c == u'.' && (kept_after == u'?' || kept_after == u'*')) parts.push_back(part{dos_dot, c});
    else parts.push_back(part{lit, c});
  }
  return parts;
}

bool windows_reference(const std::vector<part>& p, size_t i, const std::u16string& n, size_t j) {
  if (i == p.size()) return j == n.size();
  size_t last_dot = n.rfind(u'.');
  switch (p[i].k) {
    case star:
      for (size_t k = j; k <= n.size(); ++k) {
        if (windows_reference(p, i + 1, n, k)) return true;
      }
      return false;
    case dos_star:
      // Any run that leaves the name's last '.' to what follows.
      for (size_t k = j; k <= n.size(); ++k) {
        if (last_dot != std::u16string::npos && last_dot >= j && k > last_dot) break;
        if (windows_reference(p, i + 1, n, k)) return true;
      }
      return false;
    case dos_qm:
      if (j == n.size() || n[j] == u'.') {
        size_t after = i;
        while (after < p.size() && p[after].k == dos_qm) ++after;
        return windows_reference(p, after, n, j);
      }
      return windows_reference(p, i + 1, n, j + 1);
    case dos_dot:
      if (j == n.size()) return windows_reference(p, i + 1, n, j);
      return n[j] == u'.' && windows_reference(p, i + 1, n, j + 1);
    case lit:
      return j < n.size() && (p[i].c == n[j] || same_letter_by_table(p[i].c, n[j])) &&
             windows_reference(p, i + 1, n, j + 1);
  }
  return false;
}

const char posix_alphabet[16] = {'*', '?', '.', 'a', 'A', 'b', '\xC3', '\xA9',
                                 '\x89', '\xE2', '\x82', '\xAC', '\xFF', '\\', 'x', ' '};
const char16_t windows_alphabet[16] = {u'*', u'?', u'.', u' ', u'a', u'A', u'b', u'\u00E9',
                                       u'\u00C9', u'\u00DF', u'\xD800', u'\xDC00', u'\uFF41', u'\uFF21',
                                       u'<', u'x'};
const char name_alphabet[16] = {'/', '\\', ':', '.', 'a', 'C', '\x95', '\x5C',
                                '\xEF', '\xBC', '\x8F', ' ', '*', 'b', '.', 'z'};

bool shift_jis_lead(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

void check_matchers(const uint8_t* data, size_t size) {
  // Short enough that the recursive readings stay quick.
  size_t pattern_length = size == 0 ? 0 : data[0] % 9;
  if (size > 0) ++data, --size;
  if (pattern_length > size) pattern_length = size;
  size_t name_length = size - pattern_length > 12 ? 12 : size - pattern_length;
  std::string posix_pattern, posix_name;
  std::u16string windows_pattern, windows_name;
  for (size_t i = 0; i < pattern_length; ++i) {
    posix_pattern += posix_alphabet[data[i] & 15];
    windows_pattern += windows_alphabet[data[i] >> 4];
  }
  for (size_t i = 0; i < name_length; ++i) {
    uint8_t b = data[pattern_length + i];
    posix_name += posix_alphabet[b & 15];
    if (windows_alphabet[b >> 4] != u'*' && windows_alphabet[b >> 4] != u'?') {
      windows_name += windows_alphabet[b >> 4];  // names hold no wildcards
    }
  }
  if (wildcard_match(posix_pattern.c_str(), posix_name.c_str()) !=
      posix_reference(posix_pattern.c_str(), posix_name.c_str())) {
    fprintf(stderr, "POSIX: pattern");
    for (char c : posix_pattern) fprintf(stderr, " %02x", static_cast<unsigned char>(c));
    fprintf(stderr, ", name");
    for (char c : posix_name) fprintf(stderr, " %02x", static_cast<unsigned char>(c));
    fprintf(stderr, "\n");
    fail(__LINE__);
  }
  if (windows_wildcard_match(windows_pattern.data(), windows_pattern.size(), windows_name.data(),
                             windows_name.size(), same_letter_by_table) !=
      windows_reference(windows_parts(windows_pattern), 0, windows_name, 0)) {
    fprintf(stderr, "Windows: pattern");
    for (char16_t c : windows_pattern) fprintf(stderr, " %04x", static_cast<unsigned>(c));
    fprintf(stderr, ", name");
    for (char16_t c : windows_name) fprintf(stderr, " %04x", static_cast<unsigned>(c));
    fprintf(stderr, "\n");
    fail(__LINE__);
  }
}

void check_split(const std::string& name, const name_rules& rules) {
  name_parts parts;
  split_name(name.c_str(), rules, &parts);
  size_t most = rules.part_capacity - 1;
  check(strlen(parts.drive) <= 2);
  check(strlen(parts.folder) <= most && strlen(parts.base) <= most && strlen(parts.extension) <= most);
  check(parts.extension[0] == '\0' || parts.extension[0] == '.');
  if (name.size() < most) {  // nothing can have been cut
    std::string whole = std::string(parts.drive) + parts.folder + parts.base + parts.extension;
    check(whole == name);
    check(folder_length(name.c_str(), rules) == strlen(parts.drive) + strlen(parts.folder));
    char mel[max_name_bytes + sizeof ".mel"];
    check(make_mel_name(parts, mel, sizeof mel));
  }
  // The base and extension hold no separator, bar the trail byte of a
  // double-byte character.
  if (!rules.is_lead_byte) {
    for (const char* p : {static_cast<const char*>(parts.base), static_cast<const char*>(parts.extension)}) {
      check(strchr(p, '/') == nullptr);
      if (rules.backslash_separates) check(strchr(p, '\\') == nullptr);
    }
  }
}

// The deletion's check folds a base name and ".mel" apart, the batch the
// whole MEL name: one key either way, whatever bytes the name holds. And a
// key folds to itself, so that no two keys of one name differ.
void check_fold(const uint8_t* data, size_t size) {
  std::string base(reinterpret_cast<const char*>(data), size);
  std::string whole = base + ".mel";
  std::string key = case_folded(whole.data(), whole.size());
  check(key == case_folded(base.data(), base.size()) + case_folded(".mel", 4));
  check(case_folded(key.data(), key.size()) == key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_matchers(data, size);
  check_fold(data, size);
  // Names long enough to be cut, made by repeating the input.
  std::string name;
  for (size_t i = 0; i < size; ++i) name += name_alphabet[data[i] & 15];
  if (size > 0 && (data[0] & 0x80)) {
    while (name.size() < 900) name += name;
  }
  name_rules dbcs = windows_name_rules_without_dbcs;
  dbcs.is_lead_byte = shift_jis_lead;
  for (const name_rules* rules : {&posix_name_rules, &windows_name_rules_without_dbcs,
                                  static_cast<const name_rules*>(&dbcs)}) {
    check_split(name, *rules);
  }
  return 0;
}
