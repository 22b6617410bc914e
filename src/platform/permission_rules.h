#ifndef KORVEN_PLATFORM_PERMISSION_RULES_H_
#define KORVEN_PLATFORM_PERMISSION_RULES_H_

// Who may see a MEL file: never anyone who could not see its WAV file.
// Pure, so that the rules can be tested anywhere.

#include <stddef.h>

// Returns the permission bits of a MEL file from its WAV file's mode: what a
// new file gets (0666 less `umask`), never more than the WAV file's own read
// and write bits. Where the MEL file's group can't be the WAV file's
// (`same_group` false), that group gets nothing, and the others no more
// than the WAV file's group had: a member of the WAV file's group that it
// kept out would now count among the others.
unsigned mel_mode(unsigned wav_mode, unsigned umask, bool same_group);

// The most an access ACL of the kernel's form may take here: a WAV file
// with a longer one is taken for one whose ACL can't be copied.
const size_t max_acl_size = 4096;

// Writes into `out` (room for `size` bytes) the access ACL `acl` of a WAV
// file (`size` bytes, in the form of the extended attribute
// system.posix_acl_access: a 4-byte version, 2, then 8-byte entries, each a
// 2-byte tag, 2 bytes of permission bits and a 4-byte id, little-endian) as
// its MEL file takes it: the owner's, the mask's (or, without a mask, the
// group's) and the others' entries narrowed to 0666 less `umask`, and where
// the group can't be the WAV file's, the owning group's entry emptied and
// the others' narrowed to what that group had. Named users and groups keep
// their entries, within the mask. Returns false for bytes that are no such
// ACL.
bool mel_acl(const unsigned char* acl, size_t size, unsigned umask, bool same_group,
             unsigned char* out);

#endif  // KORVEN_PLATFORM_PERMISSION_RULES_H_
