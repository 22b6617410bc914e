#include "platform/match.h"

namespace {

char fold_case(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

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
  // Greedy scan with one backtrack point: the last '*' seen, and the place in
  // the name where it should try to swallow one character more. Linear in
  // practice, never exponential.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name) {
    if (*pattern == '*') {
      star = ++pattern;
      resume = name;
    } else if (*pattern == '?') {
      ++pattern;
      name += char_length(name);
    } else if (*pattern && fold_case(*pattern) == fold_case(*name)) {
      ++pattern;
      ++name;
    } else if (star) {
      pattern = star;
      resume += char_length(resume);
      name = resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}
