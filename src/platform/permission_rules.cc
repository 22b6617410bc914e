/*
 * Works out a MEL file's access from its WAV file's, as plain mode bits or as a rewritten ACL.
 * Both functions only ever clear permission bits, and neither keeps state nor makes a system call.
 */
#include "platform/permission_rules.h"

#include <string.h>

namespace {

// The entries' tags, as the kernel numbers them.
const unsigned user_obj = 0x01;
const unsigned group_obj = 0x04;
const unsigned mask = 0x10;
const unsigned other = 0x20;
const unsigned known_tags = 0x01 | 0x02 | 0x04 | 0x08 | 0x10 | 0x20;

const size_t header_size = 4;
const size_t entry_size = 8;

unsigned get16(const unsigned char* p) { return p[0] | (p[1] << 8); }

void put16(unsigned char* p, unsigned value) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
}

}  // namespace

unsigned mel_mode(unsigned wav_mode, unsigned umask, bool same_group) {
  unsigned mode = wav_mode & 0666 & ~umask;
  if (same_group) return mode;
  unsigned group = (wav_mode >> 3) & 7;
  // With 0604, umask 022 and another group, `mode` is 0604 and `group` 0, so the result is 0600.
  return (mode & 0600) | (mode & group);
}

bool mel_acl(const unsigned char* acl, size_t size, unsigned umask, bool same_group,
             unsigned char* out) {
  // The length test comes first, as the unsigned subtraction would wrap for a shorter `size`.
  if (size < header_size || (size - header_size) % entry_size != 0) return false;
  if (acl[0] != 2 || acl[1] != 0 || acl[2] != 0 || acl[3] != 0) return false;
  unsigned allowed = 0666 & ~umask;
  // What the WAV file's group had: its entry, within the mask.
  unsigned group_had = 7, mask_had = 7;
  bool has_mask = false;
  for (size_t at = header_size; at < size; at += entry_size) {
    unsigned tag = get16(acl + at);
    if ((tag & known_tags) != tag || tag == 0) return false;
    if (tag == group_obj) group_had = get16(acl + at + 2) & 7;
    if (tag == mask) {
      mask_had = get16(acl + at + 2) & 7;
      has_mask = true;
    }
  }
  // Combined only after the loop, so the order of the two entries doesn't matter: group 6 under
  // mask 4 gives 4.
  group_had &= mask_had;
  // Nothing reaches `out` until every entry has passed; ids and tags then stay as copied.
  memcpy(out, acl, size);
  for (size_t at = header_size; at < size; at += entry_size) {
    unsigned tag = get16(out + at);
    unsigned perm = get16(out + at + 2);
    if (tag == user_obj) perm &= (allowed >> 6) & 7;
    // With a mask present, narrowing it already limits the group's entry.
    if (tag == mask || (tag == group_obj && !has_mask)) perm &= (allowed >> 3) & 7;
    if (tag == group_obj && !same_group) perm = 0;
    if (tag == other) perm &= allowed & 7 & (same_group ? 7 : group_had);
    put16(out + at + 2, perm);
  }
  return true;
}
