/*
 * Runs two string predicates over tables of literal names, so each rule is checked without a real
 * volume or file.
 */
#include <gtest/gtest.h>

#include "platform/windows_rules.h"

namespace {

// The whole name must match, in either case: "ntfs" passes, while "NTF" and "NTFS2" fail. An
// unlisted or empty name must give false.
TEST(WindowsRules, OnlyFileSystemsThatJournalTheirFoldersRenameInOneStep) {
  const struct {
    const char* name;
    bool one_step;
  } cases[] = {
      {"NTFS", true},   {"ntfs", true},    {"ReFS", true},   {"REFS", true},
      {"FAT", false},   {"FAT32", false},  {"exFAT", false}, {"UDF", false},
      {"CDFS", false},  {"NTFS2", false},  {"NTF", false},   {"", false},
      {"9P", false},    {"fuse.sshfs", false},
  };
  for (const auto& c : cases) EXPECT_EQ(volume_renames_in_one_step(c.name), c.one_step) << c.name;
}

// A tilde isn't required, so "A" passes. The limits are eight characters before the dot and three
// after: "ABCDEFGH.ABC" fits, "ABCDEFGHI" and "ABCDEFGH.ABCD" don't.
TEST(WindowsRules, OnlyNamesOfTheEightDotThreeFormMayBeShortAliases) {
  const struct {
    const char* name;
    bool may_be;
  } cases[] = {
      {"INTE~H0W.MEL", true},
      {"inte~h0w.mel", true},
      {"A", true},
      {"ABCDEFGH", true},
      {"ABCDEFGH.ABC", true},
      {"RECORD~1.wav", true},
      {"\xc3\x89T\xc3\x89~1.WAV", true},  // ÉTÉ~1.WAV: three characters
      {"ABCDEFGHI", false},
      {"ABCDEFGH.ABCD", false},
      {"interview-with-bob.mel", false},
      {"A.B.C", false},
      {"a.wav.", false},
      {"A.", false},
      {".WAV", false},
      {"KEEP.WAV ", false},
      {"A B.WAV", false},
      {"", false},
  };
  // A failed row prints its name and the loop goes on.
  for (const auto& c : cases) EXPECT_EQ(may_be_short_name(c.name), c.may_be) << c.name;
}

}  // namespace
