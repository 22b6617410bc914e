#ifndef KORVEN_PLATFORM_WINDOWS_RULES_H_
#define KORVEN_PLATFORM_WINDOWS_RULES_H_

// Which renames over an old MEL file Windows' file systems make in one step
// on the disk, and which names may be a file's short 8.3 alias. Pure, so
// that the tables can be tested anywhere.

// Returns true for a volume's file system, by the name that Windows gives
// it ("NTFS", "FAT32"), that journals its folders: NTFS and ReFS, in any
// case of their letters. FAT, FAT32 and exFAT have no journal and free the
// replaced file's clusters apart from the folder entry's write, UDF keeps
// none of its folders in a journal, and a file system korven doesn't know
// (a network redirector's, a driver's own) is not trusted with it either.
bool volume_renames_in_one_step(const char* file_system_name);

// Returns true when `name` (UTF-8) has the form of a short 8.3 alias: one
// to eight characters, then at most a dot and one to three more, with no
// space and no other dot. A file system reaches a file through such a name
// too; a name of any other form (interview-with-bob.mel, "a.wav.") can
// only be a long name.
bool may_be_short_name(const char* name);

#endif  // KORVEN_PLATFORM_WINDOWS_RULES_H_
