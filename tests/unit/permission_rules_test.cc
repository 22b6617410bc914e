/*
 * Checks how a MEL file's permissions follow from its WAV's, once as plain mode bits through
 * mel_mode and once as the bytes of a Linux ACL through mel_acl. Both take the umask and whether
 * the MEL file has the WAV's group, and neither may let in anyone the WAV kept out. The ACL tables
 * are written as entries, which acl_bytes packs into the byte form that mel_acl reads and writes.
 */
#include "platform/permission_rules.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace {

// With another group the group's bits are cleared, and the others keep only what the WAV's group
// had as well. 0666 under umask 002 is first 0664; the others' 4 is within the group's 6 and
// stays, which gives 0604. From 0604 the group had 0, so the others drop to 0 too.
TEST(PermissionRules, AMelModeIsTheWavsLessTheUmaskAndAGroupItCantKeepLetsNoOneNewIn) {
  const struct {
    unsigned wav, umask;
    bool same_group;
    unsigned mel;
  } cases[] = {
      {0644, 022, true, 0644},
      {0666, 022, true, 0644},
      {0755, 022, true, 0644},  // no execute bits
      {0640, 022, true, 0640},
      {0640, 027, true, 0640},
      {0664, 077, true, 0600},
      {0644, 022, false, 0604},  // the group's bits go, the others keep what the group had too
      {0604, 022, false, 0600},  // the WAV's group was kept out: so are the others now
      {0640, 022, false, 0600},
      {0660, 002, false, 0600},
      {0666, 002, false, 0604},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mel_mode(c.wav, c.umask, c.same_group), c.mel)
        << std::oct << c.wav << " umask " << c.umask << (c.same_group ? "" : " another group");
  }
}

struct entry {
  unsigned tag, perm, id;
};

// Packs a four-byte version, 2, then eight bytes for each entry: tag and permissions in two bytes
// each, the id in four, low byte first. Three entries make 28 bytes.
std::vector<unsigned char> acl_bytes(std::initializer_list<entry> entries) {
  std::vector<unsigned char> bytes = {2, 0, 0, 0};
  for (const entry& e : entries) {
    for (unsigned value : {e.tag, e.perm}) {
      bytes.push_back(static_cast<unsigned char>(value));
      bytes.push_back(static_cast<unsigned char>(value >> 8));
    }
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<unsigned char>(e.id >> shift));
  }
  return bytes;
}

const unsigned user_obj = 0x01, user = 0x02, group_obj = 0x04, group = 0x08, mask = 0x10, other = 0x20;
// The id of an entry that names no user or group: owner, owning group, mask and others.
const unsigned none = 0xFFFFFFFF;

// Named entries and the owning group's entry aren't cut by the umask themselves, as the mask
// limits them: under 027 a mask of 7 becomes 4, while the named user keeps its 7.
TEST(PermissionRules, AMelAclKeepsNamedEntriesAndNarrowsTheClasses) {
  const struct {
    const char* label;
    std::vector<unsigned char> wav;
    unsigned umask;
    bool same_group;
    std::vector<unsigned char> mel;
  } cases[] = {
      {"a denied user stays denied",
       acl_bytes({{user_obj, 6, none}, {user, 0, 1001}, {group_obj, 4, none}, {mask, 4, none}, {other, 4, none}}),
       022, true,
       acl_bytes({{user_obj, 6, none}, {user, 0, 1001}, {group_obj, 4, none}, {mask, 4, none}, {other, 4, none}})},
      {"the umask and execute bits narrow owner, mask and others",
       acl_bytes({{user_obj, 7, none}, {user, 7, 1001}, {group_obj, 7, none}, {mask, 7, none}, {other, 7, none}}),
       027, true,
       acl_bytes({{user_obj, 6, none}, {user, 7, 1001}, {group_obj, 7, none}, {mask, 4, none}, {other, 0, none}})},
      {"another group: its entry empty, the others no more than the WAV's group had",
       acl_bytes({{user_obj, 6, none}, {group_obj, 0, none}, {group, 4, 2001}, {mask, 4, none}, {other, 4, none}}),
       022, false,
       acl_bytes({{user_obj, 6, none}, {group_obj, 0, none}, {group, 4, 2001}, {mask, 4, none}, {other, 0, none}})},
      {"another group: the others keep what the WAV's group had within the mask",
       acl_bytes({{user_obj, 6, none}, {group_obj, 4, none}, {mask, 6, none}, {other, 6, none}}),
       022, false,
       acl_bytes({{user_obj, 6, none}, {group_obj, 0, none}, {mask, 4, none}, {other, 4, none}})},
      {"the group's entry counts within the mask",
       acl_bytes({{user_obj, 6, none}, {group_obj, 6, none}, {user, 4, 1001}, {mask, 0, none}, {other, 4, none}}),
       022, false,
       acl_bytes({{user_obj, 6, none}, {group_obj, 0, none}, {user, 4, 1001}, {mask, 0, none}, {other, 0, none}})},
  };
  for (const auto& c : cases) {
    // The MEL's ACL has as many entries as the WAV's, in the same order, so the input's size is
    // enough.
    std::vector<unsigned char> out(c.wav.size());
    ASSERT_TRUE(mel_acl(c.wav.data(), c.wav.size(), c.umask, c.same_group, out.data())) << c.label;
    EXPECT_EQ(out, c.mel) << c.label;
  }
}

TEST(PermissionRules, BytesThatAreNoAclAreRefused) {
  std::vector<unsigned char> good = acl_bytes({{user_obj, 6, none}, {group_obj, 4, none}, {other, 4, none}});
  std::vector<unsigned char> wrong_version = good;
  wrong_version[0] = 1;
  std::vector<unsigned char> unknown_tag = acl_bytes({{user_obj, 6, none}, {0x40, 4, none}});
  std::vector<unsigned char> no_tag = acl_bytes({{0, 6, none}});
  // 27 bytes: the last entry lacks its final byte.
  std::vector<unsigned char> cut(good.begin(), good.begin() + static_cast<long>(good.size()) - 1);
  std::vector<unsigned char> out(good.size());
  // The unchanged bytes pass, so wrong_version and cut are refused for the one byte they change or
  // lose.
  EXPECT_TRUE(mel_acl(good.data(), good.size(), 022, true, out.data()));
  for (const auto& bytes : {wrong_version, unknown_tag, no_tag, cut}) {
    std::vector<unsigned char> room(bytes.size() + 8);
    EXPECT_FALSE(mel_acl(bytes.data(), bytes.size(), 022, true, room.data()));
  }
  // Three bytes can't even hold the version.
  EXPECT_FALSE(mel_acl(good.data(), 3, 022, true, out.data()));
}

}  // namespace
