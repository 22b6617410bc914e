#include <gtest/gtest.h>

#include "platform/windows_rules.h"

namespace {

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
  for (const auto& c : cases) EXPECT_EQ(may_be_short_name(c.name), c.may_be) << c.name;
}

}  // namespace
