#ifndef KORVEN_PLATFORM_NAME_RULES_H_
#define KORVEN_PLATFORM_NAME_RULES_H_

#include <stddef.h>

// A Windows folder search gives names of up to 259 UTF-16 units (MAX_PATH
// less the NUL). Inside, names are UTF-8, where one unit takes at most three
// bytes (a surrogate pair takes four for its two units).
const size_t max_name_units = 259;
const size_t max_name_bytes = 3 * max_name_units;

// Room for the longest pattern of either platform, inside: on POSIX the
// system's path limit (PATH_MAX, 4096 bytes with the NUL, as Linux has it);
// on Windows 259 UTF-16 units of at most three bytes each.
const size_t max_pattern_bytes = 4095;
static_assert(max_pattern_bytes >= 3 * max_name_units, "a Windows pattern fits");

// How this platform spells paths and switches. The driver's pure routines take
// the rules as a parameter, so that tests can try either platform's rules.
struct name_rules {
  // '\' separates folders as '/' does. On POSIX '\' is an ordinary character.
  bool backslash_separates;
  // A name may begin with a drive ("C:").
  bool has_drives;
  // The shell expands wildcards before the program starts, so any argument
  // may be a file's name, "-R.wav" or "/data/a.wav" among them: a switch is
  // exactly two characters ("-R", "/R"), and every other argument is a
  // pattern of its own. When false, as under the Windows command
  // interpreter, which expands nothing, every argument that begins with '-'
  // or '/' is a switch and only the first other one is the pattern.
  bool shell_expands_wildcards;
  // The file system ignores letter case, so "a.MEL" and "a.mel" spell one file.
  bool ignores_case;
  // First byte of a double-byte character in the code page of the names;
  // null where it has none (UTF-8, whose trail bytes are never ASCII).
  bool (*is_lead_byte)(unsigned char c);
  // Bytes each of a folder, base name and extension may take, the NUL
  // included; a longer part is cut. On POSIX 256; on Windows enough for the
  // longest name in UTF-8, so that none is cut.
  size_t part_capacity;
  // Lengths as typed count UTF-16 units, not bytes: names are UTF-16 on this
  // file system and UTF-8 only inside the program.
  bool counts_utf16_units;
  // The longest pattern the search takes, as typed (UTF-16 units or
  // bytes, as above): a longer one matches nothing, for it is never cut
  // into another pattern. On Windows MAX_PATH less the NUL; on POSIX the
  // longest path the system takes.
  size_t max_pattern_length;
};

// The rules of the platform this program was built for come from
// platform_name_rules() (platform.h).

// Rules of the two platforms, for the tests and the platform halves. The
// Windows rules are those of its UTF-8 names, which need no lead bytes; a
// double-byte code page can be tried by setting `is_lead_byte`.
extern const name_rules posix_name_rules;
extern const name_rules windows_name_rules_without_dbcs;

#endif  // KORVEN_PLATFORM_NAME_RULES_H_
