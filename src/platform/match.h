#ifndef KORVEN_PLATFORM_MATCH_H_
#define KORVEN_PLATFORM_MATCH_H_

// Returns true when `name` matches `pattern` as a folder search matches the
// last component of its pattern: '*' stands for any run of characters
// (none included), '?' for exactly one character, and every other character
// stands for itself, ASCII letters without regard to case. A character is one
// UTF-8 sequence where the bytes form one, else one byte.
bool wildcard_match(const char* pattern, const char* name);

#endif  // KORVEN_PLATFORM_MATCH_H_
