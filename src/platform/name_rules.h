#ifndef KORVEN_PLATFORM_NAME_RULES_H_
#define KORVEN_PLATFORM_NAME_RULES_H_

// How this platform spells paths and switches. The driver's pure routines take
// the rules as a parameter, so that tests can try either platform's rules.
struct name_rules {
  // '\' separates folders as '/' does. On POSIX '\' is an ordinary character.
  bool backslash_separates;
  // A name may begin with a drive ("C:").
  bool has_drives;
  // Every argument that begins with '/' is a switch. When false, only a
  // two-character one is ("/R"), so that an absolute path can be a pattern.
  bool slash_switch_any_length;
  // The file system ignores letter case, so "a.MEL" and "a.mel" spell one file.
  bool ignores_case;
  // First byte of a double-byte character in the ANSI code page; null where
  // the code page has none.
  bool (*is_lead_byte)(unsigned char c);
};

// Returns the rules of the platform this program was built for.
const name_rules& platform_name_rules();

// Rules of the two platforms, for the tests and the platform halves.
extern const name_rules posix_name_rules;
extern const name_rules windows_name_rules_without_dbcs;

#endif  // KORVEN_PLATFORM_NAME_RULES_H_
