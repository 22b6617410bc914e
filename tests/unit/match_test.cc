#include "platform/match.h"

#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/utf.h"

namespace {

struct match_case {
  const char* pattern;
  const char* name;
  bool matches;
};

const match_case match_cases[] = {
    {"*.WAV", "song.wav", true},
    {"*.WAV", "SONG.WAV", true},
    {"*.wav", "Song.Wav", true},
    {"*.WAV", ".wav", true},
    {"*.WAV", "song.wav.bak", false},
    {"*.WAV", "songwav", false},
    {"*.WAV", "song.wa", false},
    {"*", "", true},
    {"*", "anything", true},
    {"", "", true},
    {"", "a", false},
    {"?", "a", true},
    {"?", "", false},
    {"?", "ab", false},
    {"a?c", "abc", true},
    {"a?c", "ac", false},
    {"a*b*c", "aXXbYYc", true},
    {"a*b*c", "aXXbYY", false},
    {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    {"**", "x", true},
    {"song.wav", "SONG.wav", true},
    {"song.wav", "song.wave", false},
    // Every other character is literal: no classes, no escapes.
    {"[ab].wav", "a.wav", false},
    {"[ab].wav", "[ab].wav", true},
    {"\\*.wav", "x.wav", false},
    {"\\*.wav", "\\x.wav", true},
    // Letter case is ASCII only; other bytes must be equal.
    {"\xC3\xA9.wav", "\xC3\xA9.WAV", true},
    {"\xC3\xA9.wav", "\xC3\x89.wav", false},
    // '?' is one character: a UTF-8 sequence, or a byte that isn't one.
    {"?.wav", "\xC3\xA9.wav", true},
    {"?.wav", "\xE2\x82\xAC.wav", true},
    {"??.wav", "\xC3\xA9.wav", false},
    {"?.wav", "\xFF.wav", true},
    {"*\xC3\xA9", "x\xC3\xA9", true},
    // The fold takes the whole alphabet, and only it: '@' and '[' sit just
    // before and after the capitals, '`' and '{' 32 places above them.
    {"z.wav", "Z.WAV", true},
    {"Z.WAV", "z.wav", true},
    {"A", "a", true},
    {"a", "A", true},
    {"@", "`", false},
    {"`", "@", false},
    {"[", "{", false},
    {"{", "[", false},
    // '?' against the first and last sequence of each length.
    {"?", "\xC2\x80", true},
    {"??", "\xC2\x80", false},
    {"?", "\xDF\xBF", true},
    {"?", "\xEF\xBB\xBF", true},
    {"??", "\xEF\xBB\xBF", false},
    {"?", "\xF0\x9F\x8E\xB5", true},
    {"??", "\xF0\x9F\x8E\xB5", false},
    {"?", "\xF4\x8F\xBF\xBF", true},
    {"??", "\xF4\x8F\xBF\xBF", false},
    // Bytes that form no UTF-8 sequence are one character each: a lead byte
    // past U+10FFFF, an overlong lead, a continuation byte alone, a sequence
    // cut short by the end of the name or by a byte that can't continue it.
    {"?", "\xF5", true},
    {"????", "\xF5\x80\x80\x80", true},
    {"??", "\xC1\x80", true},
    {"?", "\xC1\x80", false},
    {"?", "\x80", true},
    {"?.wav", "\x80.wav", true},
    {"?", "\xC3", true},
    {"?.wav", "\xC3.wav", true},
    {"???", "\xF0\x9F\x8E", true},
    // Overlong forms, surrogates and code points past U+10FFFF only look
    // like sequences: their second byte is out of range.
    {"???", "\xE0\x80\x80", true},
    {"?", "\xE0\xA0\x80", true},
    {"???", "\xED\xA0\x80", true},
    {"?", "\xED\x9F\xBF", true},
    {"????", "\xF0\x80\x80\x80", true},
    {"?", "\xF0\x90\x80\x80", true},
    {"????", "\xF4\x90\x80\x80", true},
};

void PrintTo(const match_case& c, std::ostream* os) {
  *os << testing::PrintToString(std::string(c.pattern)) << " vs " << testing::PrintToString(std::string(c.name));
}

class MatchTest : public testing::TestWithParam<match_case> {};

TEST_P(MatchTest, MatchesLikeTheFolderSearch) {
  const match_case& c = GetParam();
  EXPECT_EQ(wildcard_match(c.pattern, c.name), c.matches) << c.pattern << " vs " << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, MatchTest, testing::ValuesIn(match_cases));

}  // namespace

namespace {

std::u16string units(const char* utf8) {
  std::u16string out;
  EXPECT_TRUE(utf8_to_utf16(utf8, strlen(utf8), &out)) << utf8;
  return out;
}

struct windows_case {
  const char* pattern;
  const char* name;
  bool matches;
};

// How the Windows search selects long names. Short aliases play no part:
// take.wavx (alias TAKE~1.WAV) is never a match for "*.wav".
const windows_case windows_cases[] = {
    {"*.wav", "song.wav", true},
    {"*.wav", "SONG2.WAV", true},
    {"*.wav", "a.b.wav", true},
    {"*.wav", ".wav", true},
    {"*.wav", "take.wavx", false},
    {"*.wav", "long name here.wave", false},
    {"*.wav", "notes.wav.bak", false},
    {"*.wav", "a.wav.wav", true},
    {"*1", ".wav", false},
    {"*1", "take1", true},
    {"*", "anything.at.all", true},
    {"", "a", false},
    // "*.*" is every name, with or without an extension.
    {"*.*", "noext", true},
    {"*.*", "a.b", true},
    {"*.*", ".profile", true},
    // A trailing '.' after '*': the names without an extension.
    {"*.", "noext", true},
    {"*.", "song.wav", false},
    {"*.", ".profile", false},
    {"*.", "a.b.c", false},
    {"a*.", "abc", true},
    {"a*.", "abc.d", false},
    {"*.*.", "song.wav", true},
    // Trailing dots and spaces go, as from the last component of any path.
    {"song.wav.", "song.wav", true},
    {"song.wav ", "song.wav", true},
    {"song.", "song", true},
    // Only a '*' just before the '.' turns into the DOS star: an earlier one
    // still takes the name's dot.
    {"*b.", "a.b", true},
    // '?' takes one unit other than '.', or nothing at a '.' or at the end.
    {"day?.wav", "day.wav", true},
    {"day?.wav", "day1.wav", true},
    {"day?.wav", "DAY1.WAV", true},
    {"day?.wav", "day12.wav", false},
    {"???", "ab", true},
    {"???", "abcd", false},
    {"???", "a.b", false},
    {"a?b", "axb", true},
    {"a?b", "a.b", false},
    {"?.?", "a.b", true},
    {"?.?", "a", true},
    {"?.?", "ab", false},
    // A '.' before '*' or '?' takes a '.' or the end of the name.
    {"a.*", "a", true},
    {"a.*", "a.txt", true},
    {"a.*", "ab", false},
    {".*", ".profile", true},
    {".*", "a", false},
    // Everything else stands for itself.
    {"[ab].wav", "a.wav", false},
    {"[ab].wav", "[ab].wav", true},
    {"<.wav", "a.wav", false},
    {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    // Letters beyond ASCII without regard to case; other characters exactly.
    {"\xCE\x91\xCE\x92\xCE\x93*", "\xCE\xB1\xCE\xB2\xCE\xB3.wav", true},    // ΑΒΓ* : αβγ.wav
    {"\xC3\x89.wav", "\xC3\xA9.WAV", true},                                 // É : é
    {"\xC5\xB8*", "\xC3\xBF", true},                                        // Ÿ : ÿ
    {"\xC3\x9F.wav", "SS.wav", false},                                      // ß is not SS
    {"\xEF\xBD\x81.wav", "\xEF\xBC\xA1.WAV", true},                         // ａ : Ａ
    {"\xEF\xBD\x81.wav", "a.wav", false},                                   // ａ is not a
    {"*.wav", "..\xEF\xBC\x8Fvictim.wav", true},                            // ..／victim.wav
    {"..\xEF\xBC\x8F*", "../victim.wav", false},
    // '?' takes one UTF-16 unit: a character beyond the BMP takes two.
    {"?.wav", "\xC3\xA9.wav", true},
    {"?.wav", "\xF0\x9F\x98\x80.wav", false},
    {"??.wav", "\xF0\x9F\x98\x80.wav", true},
    // A surrogate without its partner is one unit like any other.
    {"?.wav", "\xED\xA0\x80.wav", true},
    {"\xED\xA0\x80*", "\xED\xA0\x80.wav", true},
};

void PrintTo(const windows_case& c, std::ostream* os) {
  *os << testing::PrintToString(std::string(c.pattern)) << " vs " << testing::PrintToString(std::string(c.name));
}

class WindowsMatchTest : public testing::TestWithParam<windows_case> {};

TEST_P(WindowsMatchTest, MatchesLongNamesLikeTheWindowsSearch) {
  const windows_case& c = GetParam();
  std::u16string pattern = units(c.pattern), name = units(c.name);
  EXPECT_EQ(windows_wildcard_match(pattern.data(), pattern.size(), name.data(), name.size(),
                                   same_letter_by_table),
            c.matches);
}

INSTANTIATE_TEST_SUITE_P(Table, WindowsMatchTest, testing::ValuesIn(windows_cases));

TEST(SameLetterByTable, PairsOnlyLettersOfOneCase) {
  EXPECT_TRUE(same_letter_by_table(u'\u0101', u'\u0100'));   // ā Ā
  EXPECT_TRUE(same_letter_by_table(u'\u013A', u'\u0139'));   // ĺ Ĺ
  EXPECT_TRUE(same_letter_by_table(u'\u03C2', u'\u03A3'));   // ς Σ
  EXPECT_TRUE(same_letter_by_table(u'\u044F', u'\u042F'));   // я Я
  EXPECT_TRUE(same_letter_by_table(u'\u0451', u'\u0401'));   // ё Ё
  EXPECT_FALSE(same_letter_by_table(u'\u00F7', u'\u00D7'));  // ÷ ×
  EXPECT_FALSE(same_letter_by_table(u'\u0131', u'I'));       // ı I
  EXPECT_FALSE(same_letter_by_table(u'\uFF0F', u'/'));       // ／ /
}

// The table at the ends of each of its ranges, and just outside them: each
// letter pairs with its own other case, both ways round, and never with its
// neighbour's.
struct letter_case {
  char16_t a, b;
  bool same;
};

const letter_case letter_cases[] = {
    // Latin-1: à..þ but ÷, and ÿ.
    {u'\u00E0', u'\u00C0', true},   // à À
    {u'\u00FE', u'\u00DE', true},   // þ Þ
    {u'\u00F6', u'\u00D6', true},   // ö Ö
    {u'\u00F8', u'\u00D8', true},   // ø Ø
    {u'\u00F7', u'\u00D7', false},  // ÷ ×
    {u'\u00DF', u'\u00BF', false},  // ß ¿
    {u'\u00FF', u'\u0178', true},   // ÿ Ÿ
    {u'\u00FF', u'\u00DF', false},  // ÿ ß
    // Latin Extended-A: pairs with the capital first, then with it second.
    {u'\u0101', u'\u0100', true},   // ā Ā
    {u'\u012F', u'\u012E', true},   // į Į
    {u'\u0131', u'\u0130', false},  // ı İ
    {u'\u0133', u'\u0132', true},   // ĳ Ĳ
    {u'\u0137', u'\u0136', true},   // ķ Ķ
    {u'\u0138', u'\u0137', false},  // ĸ ķ
    {u'\u013A', u'\u0139', true},   // ĺ Ĺ
    {u'\u0148', u'\u0147', true},   // ň Ň
    {u'\u0149', u'\u0148', false},  // ŉ ň
    {u'\u014B', u'\u014A', true},   // ŋ Ŋ
    {u'\u0177', u'\u0176', true},   // ŷ Ŷ
    {u'\u0178', u'\u0177', false},  // Ÿ ŷ
    {u'\u017A', u'\u0179', true},   // ź Ź
    {u'\u017E', u'\u017D', true},   // ž Ž
    {u'\u017F', u'\u017E', false},  // ſ ž
    // Greek: α..ϋ but ς, and the letters with tonos.
    {u'\u03B1', u'\u0391', true},   // α Α
    {u'\u03CB', u'\u03AB', true},   // ϋ Ϋ
    {u'\u03C2', u'\u03A3', true},   // ς Σ
    {u'\u03C3', u'\u03A3', true},   // σ Σ
    {u'\u03C2', u'\u03A2', false},  // ς and the unassigned unit below Σ
    {u'\u03B0', u'\u0390', false},  // ΰ ΐ
    {u'\u03AC', u'\u0386', true},   // ά Ά
    {u'\u03AD', u'\u0388', true},   // έ Έ
    {u'\u03AF', u'\u038A', true},   // ί Ί
    {u'\u03AC', u'\u0387', false},  // ά ·
    {u'\u03CC', u'\u038C', true},   // ό Ό
    {u'\u03CC', u'\u03AC', false},  // ό ά
    {u'\u03CD', u'\u038E', true},   // ύ Ύ
    {u'\u03CE', u'\u038F', true},   // ώ Ώ
    {u'\u03CD', u'\u038F', false},  // ύ Ώ
    {u'\u03CF', u'\u0390', false},  // Ϗ ΐ
    // Cyrillic: а..я, then ѐ..џ.
    {u'\u0430', u'\u0410', true},   // а А
    {u'\u044F', u'\u042F', true},   // я Я
    {u'\u042F', u'\u040F', false},  // Я Џ
    {u'\u0450', u'\u0400', true},   // ѐ Ѐ
    {u'\u045F', u'\u040F', true},   // џ Џ
    {u'\u0460', u'\u0410', false},  // Ѡ А
    {u'\u0450', u'\u0430', false},  // ѐ а
    // Fullwidth Latin: ａ..ｚ, and not the signs beside them.
    {u'\uFF41', u'\uFF21', true},   // ａ Ａ
    {u'\uFF5A', u'\uFF3A', true},   // ｚ Ｚ
    {u'\uFF40', u'\uFF20', false},  // ｀ ＠
    {u'\uFF5B', u'\uFF3B', false},  // ｛ ［
    {u'\uFF41', u'A', false},       // ａ A
};

void PrintTo(const letter_case& c, std::ostream* os) {
  *os << std::hex << "U+" << static_cast<unsigned>(c.a) << " U+" << static_cast<unsigned>(c.b);
}

class LetterTableTest : public testing::TestWithParam<letter_case> {};

TEST_P(LetterTableTest, PairsALetterWithItsOtherCaseOnly) {
  const letter_case& c = GetParam();
  EXPECT_EQ(same_letter_by_table(c.a, c.b), c.same);
  EXPECT_EQ(same_letter_by_table(c.b, c.a), c.same);
  // And so a pattern in one case selects the name in the other.
  std::u16string pattern = std::u16string(1, c.a) + u".wav", name = std::u16string(1, c.b) + u".WAV";
  EXPECT_EQ(windows_wildcard_match(pattern.data(), pattern.size(), name.data(), name.size(),
                                   same_letter_by_table),
            c.same);
}

INSTANTIATE_TEST_SUITE_P(Table, LetterTableTest, testing::ValuesIn(letter_cases));

}  // namespace
