#include "platform/match.h"

#include <string.h>

#include <algorithm>
#include <vector>

char fold_case(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string folded(const std::string& name) {
  std::string out(name);
  for (char& c : out) c = fold_case(c);
  return out;
}

namespace {

// Length of the character that starts at `s`: a well-formed UTF-8 sequence
// counts as one character, any other byte as one on its own.
int char_length(const char* s) {
  unsigned char lead = static_cast<unsigned char>(s[0]);
  int length = lead >= 0xF0 && lead <= 0xF4 ? 4
             : lead >= 0xE0                 ? 3
             : lead >= 0xC2 && lead <= 0xDF ? 2
                                            : 1;
  if (lead > 0xF4) length = 1;
  // After these leads the second byte's range is narrower: the rest of it
  // gives overlong forms, surrogates or code points past U+10FFFF.
  unsigned char second = static_cast<unsigned char>(s[1]);
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
      (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
    return 1;
  }
  for (int i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

}  // namespace

bool wildcard_match(const char* pattern, const char* name) {
  // The name positions reached after each pattern character, all at once: a
  // '*' that a later one doesn't make up for is never forgotten, even where a
  // pattern's bytes split a character of the name. Linear in the name for
  // each pattern character, never exponential.
  size_t length = strlen(name);
  std::vector<char> reached(length + 1, 0), next(length + 1, 0);
  reached[0] = 1;
  for (; *pattern; ++pattern) {
    if (*pattern == '*') {
      // Every position a run of whole characters leads to; the steps only go
      // forward, so one pass in order is enough.
      for (size_t j = 0; j < length; ++j) {
        if (reached[j]) reached[j + static_cast<size_t>(char_length(name + j))] = 1;
      }
      continue;
    }
    bool any = false;
    std::fill(next.begin(), next.end(), 0);
    for (size_t j = 0; j < length; ++j) {
      if (!reached[j]) continue;
      if (*pattern == '?') {
        next[j + static_cast<size_t>(char_length(name + j))] = 1;
      } else if (fold_case(*pattern) == fold_case(name[j])) {
        next[j + 1] = 1;
      } else {
        continue;
      }
      any = true;
    }
    if (!any) return false;
    reached.swap(next);
  }
  return reached[length] != 0;
}

namespace {

enum token_kind { literal, any_run, dos_star, dos_qm, dos_dot };

struct token {
  token_kind kind;
  char16_t unit;  // for a literal
};

bool trimmed_from_paths(char16_t c) { return c == u'.' || c == u' '; }

// The pattern as the Windows search rewrites it before it compares a name:
// the DOS wildcards take the place of some '?', '*' and '.'. Whether a '*'
// stood before a '.' is read from the pattern as typed, trailing dots
// included: "*." becomes a DOS star alone.
std::vector<token> windows_tokens(const char16_t* pattern, size_t length) {
  size_t kept = length;
  while (kept > 0 && trimmed_from_paths(pattern[kept - 1])) --kept;
  std::vector<token> tokens;
  if (kept == 3 && pattern[0] == u'*' && pattern[1] == u'.' && pattern[2] == u'*') {
    tokens.push_back(token{any_run, 0});
    return tokens;
  }
  for (size_t i = 0; i < kept; ++i) {
    char16_t c = pattern[i];
    token_kind kind = literal;
    if (c == u'?') {
      kind = dos_qm;
    } else if (c == u'*') {
      kind = (i + 1 < length && pattern[i + 1] == u'.') ? dos_star : any_run;
    } else if (c == u'.' && i + 1 < kept && (pattern[i + 1] == u'?' || pattern[i + 1] == u'*')) {
      kind = dos_dot;
    }
    tokens.push_back(token{kind, c});
  }
  return tokens;
}

char16_t ascii_upper(char16_t c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
}

bool same_unit(char16_t a, char16_t b, same_letter_fn same_letter) {
  if (a == b) return true;
  if (a < 0x80 && b < 0x80) return ascii_upper(a) == ascii_upper(b);
  return same_letter(a, b);
}

}  // namespace

bool windows_wildcard_match(const char16_t* pattern, size_t pattern_length, const char16_t* name,
                            size_t name_length, same_letter_fn same_letter) {
  std::vector<token> tokens = windows_tokens(pattern, pattern_length);
  size_t count = tokens.size();
  size_t last_dot = name_length;  // none
  for (size_t j = 0; j < name_length; ++j) {
    if (name[j] == u'.') last_dot = j;
  }
  // The set of pattern positions reached so far, one name unit at a time:
  // linear in the name for each position, never exponential.
  std::vector<char> reached(count + 1, 0), next(count + 1, 0);
  reached[0] = 1;
  for (size_t j = 0;; ++j) {
    bool at_end = j == name_length;
    char16_t c = at_end ? 0 : name[j];
    // Moves that take no unit, always forward, so one pass in order is enough.
    for (size_t i = 0; i < count; ++i) {
      if (!reached[i]) continue;
      token_kind kind = tokens[i].kind;
      if (kind == any_run || kind == dos_star || (kind == dos_qm && (at_end || c == u'.')) ||
          (kind == dos_dot && at_end)) {
        reached[i + 1] = 1;
      }
    }
    if (at_end) return reached[count] != 0;
    bool any = false;
    std::fill(next.begin(), next.end(), 0);
    for (size_t i = 0; i < count; ++i) {
      if (!reached[i]) continue;
      const token& t = tokens[i];
      size_t to = i + 1;
      bool takes = false;
      switch (t.kind) {
        case literal:
          takes = same_unit(t.unit, c, same_letter);
          break;
        case any_run:
          takes = true;
          to = i;
          break;
        case dos_star:
          takes = j != last_dot;
          to = i;
          break;
        case dos_qm:
          takes = c != u'.';
          break;
        case dos_dot:
          takes = c == u'.';
          break;
      }
      if (takes) {
        next[to] = 1;
        any = true;
      }
    }
    if (!any) return false;
    reached.swap(next);
  }
}

namespace {

// Upper case of the letters the table knows; every other unit is its own.
char16_t table_upper(char16_t c) {
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);  // à..þ
  if (c == 0xFF) return 0x178;                                                      // ÿ
  // Latin Extended-A: pairs, the capital first, but for the few below.
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
    return (c & 1) ? static_cast<char16_t>(c - 1) : c;
  }
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
    return (c & 1) ? c : static_cast<char16_t>(c - 1);
  }
  if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return static_cast<char16_t>(c - 0x20);  // α..ϋ
  if (c == 0x3C2) return 0x3A3;                                                        // ς
  if (c == 0x3AC) return 0x386;                                                        // ά
  if (c >= 0x3AD && c <= 0x3AF) return static_cast<char16_t>(c - 0x25);               // έ ή ί
  if (c == 0x3CC) return 0x38C;                                                        // ό
  if (c == 0x3CD || c == 0x3CE) return static_cast<char16_t>(c - 0x3F);               // ύ ώ
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);               // а..я
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);               // ѐ..џ
  if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<char16_t>(c - 0x20);             // ａ..ｚ
  return c;
}

}  // namespace

bool same_letter_by_table(char16_t a, char16_t b) {
  return table_upper(ascii_upper(a)) == table_upper(ascii_upper(b));
}
