#ifndef KORVEN_PLATFORM_WINDOWS_RULES_H_
#define KORVEN_PLATFORM_WINDOWS_RULES_H_

// Which names may be a file's short 8.3 alias. Pure, so that the table can
// be tested anywhere.

// Returns true when `name` (UTF-8) has the form of a short 8.3 alias: one
// to eight characters, then at most a dot and one to three more, with no
// space and no other dot. A file system reaches a file through such a name
// too; a name of any other form (interview-with-bob.mel, "a.wav.") can
// only be a long name.
bool may_be_short_name(const char* name);

#endif  // KORVEN_PLATFORM_WINDOWS_RULES_H_
