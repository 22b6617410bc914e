#ifndef KORVEN_PLATFORM_MATCH_H_
#define KORVEN_PLATFORM_MATCH_H_

#include <stddef.h>

#include <string>

// Returns `c` with an ASCII letter in lower case: how korven compares
// letters without regard to case, where nothing finer is at hand.
char fold_case(char c);

// Returns `name` with its ASCII letters in lower case.
std::string folded(const std::string& name);

// Returns true when `name` matches `pattern` as a folder search matches the
// last component of its pattern: '*' stands for any run of characters
// (none included), '?' for exactly one character, and every other character
// stands for itself, ASCII letters without regard to case. A character is a
// lead byte C2-F4 with the continuation bytes (80-BF) that it calls for, where
// they follow, else one byte.
bool wildcard_match(const char* pattern, const char* name);

// Tells whether two UTF-16 units that differ are one letter but for case, as
// the file system compares names. Only asked about pairs that aren't both
// ASCII.
typedef bool (*same_letter_fn)(char16_t a, char16_t b);

// Returns true when the long name `name` (`name_length` UTF-16 units) matches
// `pattern`, the last component of a pattern as typed, by the rules that the
// Windows search applies to long names. The pattern first loses its trailing
// dots and spaces, as the last component of any path does, and "*.*" stands
// for "*"; then, as in DOS, a '?' matches one unit other than '.', or nothing
// at a '.' or at the end of the name; a '*' just before a '.' may not take the
// name's last '.'; and a '.' just before a '?' or '*' matches a '.' or the end
// of the name. Any other '*' takes any run of units, and every other unit
// stands for itself, compared without regard to case: ASCII letters here,
// others by `same_letter`. So "*.*" selects every name, "*." the names without
// an extension, and "day?.wav" both day.wav and day1.wav.
bool windows_wildcard_match(const char16_t* pattern, size_t pattern_length, const char16_t* name,
                            size_t name_length, same_letter_fn same_letter);

// A fixed case table for the letters of Latin-1, Latin Extended-A, Greek,
// Cyrillic and the fullwidth Latin letters: pure, for the tests and wherever
// the system's own comparison isn't at hand.
bool same_letter_by_table(char16_t a, char16_t b);

#endif  // KORVEN_PLATFORM_MATCH_H_
