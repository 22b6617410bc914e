#include "driver/split_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Code page 932 (Shift JIS): lead bytes 0x81-0x9F and 0xE0-0xFC. Its trail
// bytes include 0x5C ('\') and 0x2E is never one, so 0x5C is the trap.
bool shift_jis_lead(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

name_rules windows_dbcs() {
  name_rules rules = windows_name_rules_without_dbcs;
  rules.is_lead_byte = shift_jis_lead;
  return rules;
}

struct split_case {
  const char* name;
  bool windows;
  const char* drive;
  const char* folder;
  const char* base;
  const char* extension;
  const char* mel;
};

const split_case split_cases[] = {
    {"song.wav", false, "", "", "song", ".wav", "song.mel"},
    {"Song.WAV", false, "", "", "Song", ".WAV", "Song.mel"},
    {"a.b.wav", false, "", "", "a.b", ".wav", "a.b.mel"},
    {"take1", false, "", "", "take1", "", "take1.mel"},
    {".wav", false, "", "", "", ".wav", ".mel"},
    {"x.", false, "", "", "x", ".", "x.mel"},
    {"sub/song.wav", false, "", "sub/", "song", ".wav", "song.mel"},
    {"a.d/take", false, "", "a.d/", "take", "", "take.mel"},
    {"/data/rec/*.wav", false, "", "/data/rec/", "*", ".wav", "*.mel"},
    // On POSIX '\' and ':' are ordinary characters of a name.
    {"x\\y.wav", false, "", "", "x\\y", ".wav", "x\\y.mel"},
    {"c:song.wav", false, "", "", "c:song", ".wav", "c:song.mel"},
    // On Windows both separators count, and a drive may open the name.
    {"x\\y.wav", true, "", "x\\", "y", ".wav", "y.mel"},
    {"C:song.wav", true, "C:", "", "song", ".wav", "song.mel"},
    {"C:\\rec\\a.b\\take", true, "C:", "\\rec\\a.b\\", "take", "", "take.mel"},
    {"C:/rec/x.wav", true, "C:", "/rec/", "x", ".wav", "x.mel"},
    // 0x95 0x5C is one Shift JIS character: its trail byte is no separator.
    {"\x95\x5C.wav", true, "", "", "\x95\x5C", ".wav", "\x95\x5C.mel"},
    {"d\\\x95\x5C\x95\x5C.wav", true, "", "d\\", "\x95\x5C\x95\x5C", ".wav", "\x95\x5C\x95\x5C.mel"},
};

void PrintTo(const split_case& c, std::ostream* os) {
  *os << (c.windows ? "windows: " : "posix: ") << testing::PrintToString(std::string(c.name));
}

class SplitTest : public testing::TestWithParam<split_case> {};

TEST_P(SplitTest, GivesPartsAndMelName) {
  const split_case& c = GetParam();
  name_rules rules = c.windows ? windows_dbcs() : posix_name_rules;
  name_parts parts;
  split_name(c.name, rules, &parts);
  EXPECT_STREQ(parts.drive, c.drive);
  EXPECT_STREQ(parts.folder, c.folder);
  EXPECT_STREQ(parts.base, c.base);
  EXPECT_STREQ(parts.extension, c.extension);
  char mel[260];
  ASSERT_TRUE(make_mel_name(parts, mel, sizeof mel));
  EXPECT_STREQ(mel, c.mel);
  EXPECT_EQ(folder_length(c.name, rules), strlen(c.drive) + strlen(c.folder));
}

INSTANTIATE_TEST_SUITE_P(Table, SplitTest, testing::ValuesIn(split_cases));

TEST(SplitName, WithoutDbcsRulesATrailByteIsASeparator) {
  name_parts parts;
  split_name("\x95\x5C.wav", windows_name_rules_without_dbcs, &parts);
  EXPECT_STREQ(parts.folder, "\x95\x5C");
  EXPECT_STREQ(parts.base, "");
}

TEST(SplitName, CutsEachPartToItsCapacity) {
  std::string folder(300, 'f');
  std::string name = folder + "/" + std::string(300, 'b') + "." + std::string(300, 'e');
  name_parts parts;
  split_name(name.c_str(), posix_name_rules, &parts);
  EXPECT_EQ(strlen(parts.folder), 255u);
  EXPECT_EQ(std::string(parts.base), std::string(255, 'b'));
  EXPECT_EQ(strlen(parts.extension), 255u);
  // The folder length of the whole name is never cut.
  EXPECT_EQ(folder_length(name.c_str(), posix_name_rules), folder.size() + 1);
}

TEST(SplitName, APartOfOneByteMoreThanItHoldsLosesThatByte) {
  // Each part holds 255 bytes: one of 255 is kept whole, one of 256 is cut.
  for (size_t length : {size_t{255}, size_t{256}}) {
    SCOPED_TRACE(length);
    std::string folder = std::string(length - 1, 'f') + "/";
    std::string base(length, 'b');
    std::string extension = "." + std::string(length - 1, 'e');
    name_parts parts;
    split_name((folder + base + extension).c_str(), posix_name_rules, &parts);
    EXPECT_EQ(std::string(parts.folder), folder.substr(0, 255));
    EXPECT_EQ(std::string(parts.base), base.substr(0, 255));
    EXPECT_EQ(std::string(parts.extension), extension.substr(0, 255));
  }
}

TEST(SplitName, LongestBaseNameAlwaysFitsTheMelName) {
  name_parts parts;
  std::string base(255, 'b');
  split_name(base.c_str(), posix_name_rules, &parts);
  char mel[260];
  ASSERT_TRUE(make_mel_name(parts, mel, sizeof mel));
  EXPECT_EQ(std::string(mel), base + ".mel");
  EXPECT_FALSE(make_mel_name(parts, mel, 259));
}

}  // namespace

namespace {

TEST(SplitName, WindowsRulesCutNoNameTheSearchReturns) {
  // 259 units, the most a Windows search gives, each three bytes in UTF-8.
  std::string base;
  for (int i = 0; i < 255; ++i) base += "\xEF\xBD\x81";  // ａ
  std::string name = base + ".wav";
  name_parts parts;
  split_name(name.c_str(), windows_name_rules_without_dbcs, &parts);
  EXPECT_EQ(std::string(parts.base), base);
  EXPECT_EQ(std::string(parts.extension), ".wav");
  char mel[max_name_bytes + sizeof ".mel"];
  ASSERT_TRUE(make_mel_name(parts, mel, sizeof mel));
  EXPECT_EQ(std::string(mel), base + ".mel");

  std::string longest;
  for (size_t i = 0; i < max_name_units; ++i) longest += "\xEF\xBD\x81";
  split_name(longest.c_str(), windows_name_rules_without_dbcs, &parts);
  EXPECT_EQ(std::string(parts.base), longest);
  ASSERT_TRUE(make_mel_name(parts, mel, sizeof mel));
}

TEST(SplitName, NoUtf8ByteIsTakenForASeparatorOrDot) {
  // ..／victim.wav: the fullwidth solidus is EF BC 8F, no '/' among them.
  name_parts parts;
  split_name("..\xEF\xBC\x8Fvictim.wav", windows_name_rules_without_dbcs, &parts);
  EXPECT_STREQ(parts.folder, "");
  EXPECT_STREQ(parts.base, "..\xEF\xBC\x8Fvictim");
  EXPECT_STREQ(parts.extension, ".wav");
}

}  // namespace
