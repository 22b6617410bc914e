/*
 * Checks that is_temporary_name accepts what make_temporary_name writes, and turns down names that
 * only come close.
 */
#include <gtest/gtest.h>

#include "platform/temp_name.h"

namespace {

TEST(TemporaryName, OnlyTheNamesKorvenGivesAreTemporary) {
  char name[64];
  ASSERT_TRUE(make_temporary_name(name, sizeof name, 944, 0));
  EXPECT_STREQ(name, ".korven-944-0.tmp");
  EXPECT_TRUE(is_temporary_name(name));
  ASSERT_TRUE(make_temporary_name(name, sizeof name, 4294967295ul, 4294967295u));
  EXPECT_TRUE(is_temporary_name(name));
  // The name has 17 characters and needs an 18th byte for its end.
  EXPECT_FALSE(make_temporary_name(name, 10, 944, 0));  // doesn't fit

  // Among these are a missing number, a letter among the digits and a suffix in capitals.
  for (const char* other : {".korven-944-0.tmp.wav", ".korven-944-.tmp", ".korven--0.tmp", ".korven-944-x.tmp",
                            "korven-944-0.tmp", ".korven-944-0.TMP", ".korven-944-0", ".korven-944_0.tmp",
                            ".korven-9a4-0.tmp", "song.wav", ""}) {
    EXPECT_FALSE(is_temporary_name(other)) << other;
  }
}

}  // namespace
