#include "platform/match.h"

#include <gtest/gtest.h>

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
