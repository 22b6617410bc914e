#include "platform/utf.h"

#include <string.h>

#include <string>

#include <gtest/gtest.h>

namespace {

std::string to_utf8(const std::u16string& units) { return utf16_to_utf8(units.data(), units.size()); }

std::u16string to_utf16(const std::string& bytes, bool* well_formed = nullptr) {
  std::u16string out;
  bool ok = utf8_to_utf16(bytes.data(), bytes.size(), &out);
  if (well_formed) *well_formed = ok;
  return out;
}

struct utf_case {
  std::u16string units;
  std::string bytes;
};

const utf_case utf_cases[] = {
    {u"song.wav", "song.wav"},
    {u"\u03B1\u03B2\u03B3.wav", "\xCE\xB1\xCE\xB2\xCE\xB3.wav"},         // αβγ.wav
    {u"..\uFF0Fvictim.wav", "..\xEF\xBC\x8Fvictim.wav"},                 // ..／victim.wav
    {u"\u00A5.wav", "\xC2\xA5.wav"},                                     // ¥.wav
    {u"\U0001F600", "\xF0\x9F\x98\x80"},                                 // a surrogate pair
    {u"\uFFFF", "\xEF\xBF\xBF"},
    // Surrogates without a partner keep their own value, in three bytes.
    {std::u16string(1, u'\xD800') + u".wav", "\xED\xA0\x80.wav"},
    {std::u16string(1, u'\xDFFF'), "\xED\xBF\xBF"},
    {std::u16string{u'\xDC00', u'\xD800'}, "\xED\xB0\x80\xED\xA0\x80"},   // low, then high: no pair
    {std::u16string{u'a', u'\xD83D'}, "a\xED\xA0\xBD"},                  // a high one at the end
};

class UtfTest : public testing::TestWithParam<utf_case> {};

TEST_P(UtfTest, ConvertsBothWays) {
  const utf_case& c = GetParam();
  EXPECT_EQ(to_utf8(c.units), c.bytes);
  bool well_formed = false;
  EXPECT_EQ(to_utf16(c.bytes, &well_formed), c.units);
  EXPECT_TRUE(well_formed);
  EXPECT_EQ(utf16_length(c.bytes.c_str()), c.units.size());
}

INSTANTIATE_TEST_SUITE_P(Table, UtfTest, testing::ValuesIn(utf_cases));

TEST(Utf, EveryUnitSurvivesTheRoundTripAndMakesUpNoAscii) {
  for (char32_t u = 1; u <= 0xFFFF; ++u) {
    std::u16string name = {u'x', static_cast<char16_t>(u), u'.', u'w'};
    std::string bytes = to_utf8(name);
    ASSERT_EQ(to_utf16(bytes), name) << u;
    if (u >= 0x80) {
      // No byte of it can be read as '.', '/', '\' or ':'.
      for (size_t i = 1; i + 2 < bytes.size(); ++i) ASSERT_GE(static_cast<unsigned char>(bytes[i]), 0x80) << u;
    }
  }
}

TEST(Utf, LoneSurrogatesThatMeetFormAPair) {
  // The end of one name and the start of another, joined in UTF-8, give the
  // units they would give joined in UTF-16.
  std::u16string joined = to_utf16(std::string("\xED\xA0\xBD") + "\xED\xB8\x80");
  EXPECT_EQ(joined, u"\U0001F600");
  EXPECT_EQ(to_utf8(joined), "\xF0\x9F\x98\x80");
}

TEST(Utf, BytesThatAreNoUtf8FailAndBecomeReplacementCharacters) {
  const char* bad[] = {"\xFF", "\x80", "\xCE", "\xC0\xAF", "\xE0\x80\xAF", "\xF0\x80\x80\xAF",
                       "\xF4\x90\x80\x80", "\xED\xA0", "a\xC3(b"};
  for (const char* bytes : bad) {
    bool well_formed = true;
    std::u16string out = to_utf16(bytes, &well_formed);
    EXPECT_FALSE(well_formed) << testing::PrintToString(std::string(bytes));
    EXPECT_NE(out.find(u'\uFFFD'), std::u16string::npos);
    // An overlong '/' never turns into a separator.
    EXPECT_EQ(out.find(u'/'), std::u16string::npos);
  }
}

TEST(Utf, CountsUnitsAsTyped) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("\xCE\xB1\xCE\xB2\xCE\xB3"), 3u);
  EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80"), 2u);
  std::string fullwidth;
  for (int i = 0; i < 259; ++i) fullwidth += "\xEF\xBD\x81";
  EXPECT_EQ(utf16_length(fullwidth.c_str()), 259u);
  EXPECT_EQ(utf16_length("\xFF\xFE"), 2u);
}

}  // namespace
