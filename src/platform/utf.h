#ifndef KORVEN_PLATFORM_UTF_H_
#define KORVEN_PLATFORM_UTF_H_

// Conversions between the two forms a name takes on Windows: UTF-16, as the
// file system holds it, and UTF-8, as the driver handles it. A Windows name
// may hold a surrogate without its partner; such a unit is written in UTF-8
// as the three bytes its value would take (as WTF-8 does), so that every
// UTF-16 name survives the round trip unit for unit.

#include <stddef.h>

#include <string>

// Returns the UTF-8 form of `count` UTF-16 units. Never fails; no byte of it
// below 0x80 comes from anything but the same ASCII unit, so '.', '/', '\'
// and ':' are never made up.
std::string utf16_to_utf8(const char16_t* units, size_t count);

// Appends the UTF-16 form of `size` bytes of UTF-8 (in the form above) to
// `out`. Returns true when every byte was part of a well-formed sequence;
// false when some were not, each of which is appended as U+FFFD.
bool utf8_to_utf16(const char* text, size_t size, std::u16string* out);

// Decodes the character at the start of `text` (`size` bytes, at least one)
// into `units`, which has room for two. Returns the bytes it took, and sets
// `count` to the units it gave: a byte that begins no well-formed sequence
// takes one byte and gives U+FFFD, and sets `well_formed` (when given) false.
size_t next_utf16_units(const char* text, size_t size, char16_t* units, size_t* count,
                        bool* well_formed);

// Returns the number of UTF-16 units that `text` takes, a NUL-terminated
// string in the form above; a byte that is no part of a well-formed sequence
// counts as one.
size_t utf16_length(const char* text);

#endif  // KORVEN_PLATFORM_UTF_H_
