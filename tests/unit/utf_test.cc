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
    // Where each length of UTF-8 begins and ends.
    {u"\u007F\u0080", "\x7F\xC2\x80"},
    {u"\u07FF\u0800", "\xDF\xBF\xE0\xA0\x80"},
    {u"\uD7FF\uE000", "\xED\x9F\xBF\xEE\x80\x80"},                 // around the surrogates
    // Pairs at the ends of both halves' ranges.
    {u"\U00010000", "\xF0\x90\x80\x80"},                               // D800 DC00
    {u"\U0001F3B5", "\xF0\x9F\x8E\xB5"},                               // D83C DFB5
    {std::u16string{u'\xD800', u'\xDFFF'}, "\xF0\x90\x8F\xBF"},          // U+103FF
    {std::u16string{u'\xDBFF', u'\xDC00'}, "\xF4\x8F\xB0\x80"},          // U+10FC00
    {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},                               // DBFF DFFF
    // Units just outside a pair's halves stand alone.
    {std::u16string{u'\xDC00', u'\xDC00'}, "\xED\xB0\x80\xED\xB0\x80"},   // two low ones
    {std::u16string{u'\xD800', u'\xE000'}, "\xED\xA0\x80\xEE\x80\x80"},   // high, then no surrogate
    {std::u16string{u'\xD800', u'\xDBFF'}, "\xED\xA0\x80\xED\xAF\xBF"},   // two high ones
    {std::u16string{u'\xD7FF', u'\xDC00'}, "\xED\x9F\xBF\xED\xB0\x80"},   // no surrogate, then low
    {std::u16string{u'\xDBFF', u'a'}, "\xED\xAF\xBF" "a"},
};

void PrintTo(const utf_case& c, std::ostream* os) { *os << testing::PrintToString(c.bytes); }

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

// Each byte that begins no well-formed sequence is one U+FFFD, and the bytes
// after it are read afresh: the conversion's exact units, and as many as
// utf16_length counts.
struct bad_case {
  std::string bytes;
  std::u16string units;
};

const bad_case bad_cases[] = {
    {"\xC0\xAF", u"\uFFFD\uFFFD"},                        // overlong '/'
    {"\xC1\xBF", u"\uFFFD\uFFFD"},
    {"\xE0\x9F\xBF", u"\uFFFD\uFFFD\uFFFD"},              // overlong, just below U+0800
    {"\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},    // overlong, just below U+10000
    {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},    // just past U+10FFFF
    {"\xF5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"\xFF\xFE", u"\uFFFD\uFFFD"},
    {"\x80\xBF", u"\uFFFD\uFFFD"},                        // continuation bytes alone
    {"a\xC3(b", u"a\uFFFD(b"},
    {"\xE2\x28\xA1", u"\uFFFD(\uFFFD"},                   // no continuation in the second place
    {"\xF0\x9F\x28\xB5", u"\uFFFD\uFFFD(\uFFFD"},         // nor in the third
    {"\xF0\x9F\x8E(", u"\uFFFD\uFFFD\uFFFD("},            // nor in the fourth
    {"\xF0\x9F\x8E", u"\uFFFD\uFFFD\uFFFD"},              // cut short by the end
    {"\xED\xA0", u"\uFFFD\uFFFD"},
    {"\xC3\xA9\xC3", u"\u00E9\uFFFD"},
};

void PrintTo(const bad_case& c, std::ostream* os) { *os << testing::PrintToString(c.bytes); }

class BadUtf8Test : public testing::TestWithParam<bad_case> {};

TEST_P(BadUtf8Test, EachStrayByteIsOneReplacementCharacter) {
  const bad_case& c = GetParam();
  bool well_formed = true;
  EXPECT_EQ(to_utf16(c.bytes, &well_formed), c.units);
  EXPECT_FALSE(well_formed);
  EXPECT_EQ(utf16_length(c.bytes.c_str()), c.units.size());
}

INSTANTIATE_TEST_SUITE_P(Table, BadUtf8Test, testing::ValuesIn(bad_cases));

// The conversions read only the units or bytes they are given, though the
// buffer goes on with what would complete a character.
TEST(Utf, ReadsNothingPastTheCountGiven) {
  const char16_t pair[] = {0xD83C, 0xDFB5, 0xD800};
  EXPECT_EQ(utf16_to_utf8(pair, 1), "\xED\xA0\xBC");
  EXPECT_EQ(utf16_to_utf8(pair, 2), "\xF0\x9F\x8E\xB5");
  EXPECT_EQ(utf16_to_utf8(pair, 0), "");
  EXPECT_EQ(utf16_to_utf8(pair + 1, 2), "\xED\xBE\xB5\xED\xA0\x80");  // low, then high
  const char bytes[] = "\xF0\x9F\x8E\xB5\xC3\xA9";
  const struct {
    size_t size;
    std::u16string units;
    bool well_formed;
  } cuts[] = {
      {0, u"", true},
      {1, u"\uFFFD", false},
      {3, u"\uFFFD\uFFFD\uFFFD", false},
      {4, u"\U0001F3B5", true},
      {5, u"\U0001F3B5\uFFFD", false},
      {6, u"\U0001F3B5\u00E9", true},
  };
  for (const auto& cut : cuts) {
    std::u16string out;
    EXPECT_EQ(utf8_to_utf16(bytes, cut.size, &out), cut.well_formed) << cut.size;
    EXPECT_EQ(out, cut.units) << cut.size;
  }
}

TEST(Utf, AppendsToWhatIsThere) {
  std::u16string out = u"x\\";
  EXPECT_TRUE(utf8_to_utf16("\xF4\x8F\xBF\xBF", 4, &out));
  EXPECT_EQ(out, std::u16string(u"x\\") + u"\U0010FFFF");
}

// One character at a time, as the console and the paths of the Windows half
// take them: the bytes it took and exactly the units it gave, into a buffer
// of two whose neighbour is never written.
TEST(Utf, NextUnitsGivesEachCharactersUnitsExactly) {
  const struct {
    const char* bytes;
    size_t size;
    size_t taken;
    std::u16string units;
    bool well_formed;
  } cases[] = {
      {"a", 1, 1, u"a", true},
      {"\x7F", 1, 1, u"\u007F", true},
      {"\xC2\x80", 2, 2, u"\u0080", true},
      {"\xEF\xBF\xBF", 3, 3, u"\uFFFF", true},
      {"\xF0\x90\x80\x80z", 5, 4, u"\U00010000", true},
      {"\xF0\x9F\x8E\xB5", 4, 4, u"\U0001F3B5", true},
      {"\xF0\x90\x8F\xBF", 4, 4, std::u16string{0xD800, 0xDFFF}, true},
      {"\xF4\x8F\xBF\xBF", 4, 4, u"\U0010FFFF", true},
      {"\xED\xB0\x80\xED\xB0\x80", 6, 3, std::u16string{0xDC00}, true},  // a lone low one
      {"\xED\xA0\x80\xEE\x80\x80", 6, 3, std::u16string{0xD800}, true},  // a lone high one
      {"\xF4\x8F\xBF\xBF", 3, 1, u"\uFFFD", false},                     // cut short by the size
      {"\xF4\x90\x80\x80", 4, 1, u"\uFFFD", false},
      {"\x80", 1, 1, u"\uFFFD", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes, c.size)));
    char16_t units[3] = {u'-', u'-', u'#'};
    size_t count = 9;
    bool well_formed = true;
    EXPECT_EQ(next_utf16_units(c.bytes, c.size, units, &count, &well_formed), c.taken);
    ASSERT_EQ(count, c.units.size());
    EXPECT_EQ(std::u16string(units, count), c.units);
    EXPECT_EQ(units[2], u'#');
    if (count == 1) {
      EXPECT_EQ(units[1], u'-');
    }
    EXPECT_EQ(well_formed, c.well_formed);
    // Well-formed is only ever cleared, and may be left out.
    size_t again;
    EXPECT_EQ(next_utf16_units(c.bytes, c.size, units, &again, nullptr), c.taken);
  }
}

TEST(Utf, LoneSurrogatesAtTheEndsOfTheirRangesThatMeetFormAPair) {
  const struct {
    std::string bytes;
    std::u16string units;
    std::string utf8;
  } cases[] = {
      {"\xED\xA0\x80\xED\xB0\x80", u"\U00010000", "\xF0\x90\x80\x80"},   // D800 DC00
      {"\xED\xAF\xBF\xED\xBF\xBF", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},   // DBFF DFFF
      {"\xED\xA0\xBC\xED\xBE\xB5", u"\U0001F3B5", "\xF0\x9F\x8E\xB5"},   // D83C DFB5
  };
  for (const auto& c : cases) {
    std::u16string joined = to_utf16(c.bytes);
    EXPECT_EQ(joined, c.units);
    EXPECT_EQ(to_utf8(joined), c.utf8);
    EXPECT_EQ(utf16_length(c.bytes.c_str()), 2u);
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
