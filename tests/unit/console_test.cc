#include <gtest/gtest.h>

#include <string.h>

#include "platform/console.h"

namespace {

TEST(TerminalNames, ControlCharactersAndStrayBytesAreToldFromTheRest) {
  const struct {
    const char* text;
    size_t length;
    bool control;
  } cases[] = {
      {"a", 1, false},
      {"\x1b]0;title\a", 1, true},  // ESC: an escape sequence begins
      {"\a", 1, true},
      {"\n", 1, true},
      {"\t", 1, true},
      {"\x7f", 1, true},             // DEL
      {"\xc2\x9b[2J", 2, true},       // U+009B, CSI in UTF-8
      {"\xc2\x80", 2, true},          // U+0080
      {"\xc2\x9f", 2, true},          // U+009F
      {"\xc2\xa0", 2, false},         // U+00A0, no control
      {"\xc4\x81", 2, false},         // U+0101: its second byte alone would look like C1
      {"\xe2\x82\xac", 3, false},     // U+20AC
      {"\xf0\x9f\x8e\xb5", 4, false}, // U+1F3B5
      {"\x9b[2J", 1, true},           // a stray C1 byte
      {"\x81", 1, true},
      {"\xf0\x90\x80\x80", 4, false}, // U+10000, the first beyond the BMP
      {"\xf4\x8f\xbf\xbf", 4, false}, // U+10FFFF, the last
      {"\xed\xa0\x80", 3, false},     // a lone surrogate, as a Windows name holds it
      // No part of a well-formed UTF-8 character: each byte is shown as one '?'.
      {"\xa0", 1, true},              // a stray continuation byte
      {"\xe9.wav", 1, true},          // Latin-1's e-acute
      {"\xff", 1, true},
      {"\xc2", 1, true},              // cut short
      {"\xc2" "a", 1, true},          // a lead byte, then no continuation
      {"\xe2\x82", 1, true},          // three bytes cut short
      {"\xc0\xaf", 1, true},          // an overlong '/'
      {"\xf4\x90\x80\x80", 1, true},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    bool control = !c.control;
    EXPECT_EQ(next_character(c.text, strlen(c.text), &control), c.length) << c.text;
    EXPECT_EQ(control, c.control) << c.text;
  }
  bool control;
  EXPECT_EQ(next_character("\0", 1, &control), 1u);  // NUL, given its size
  EXPECT_TRUE(control);
}

TEST(TerminalNames, ACharacterCutShortByTheSizeIsOneStrayByte) {
  // The line's own end is the size: what follows it in memory is no part of
  // the character.
  const struct {
    const char* text;
    size_t size;
    size_t length;
    bool control;
  } cases[] = {
      // A lead byte alone is a stray byte, shown as '?' as any other.
      {"\xc2\x9b", 1, 1, true},
      {"\xc2\x9b", 2, 2, true},
      {"\xf0\x9f\x8e\xb5", 3, 1, true},
      {"\xf0\x9f\x8e\xb5", 4, 4, false},
      {"\xe2\x82\xac", 2, 1, true},
  };
  for (const auto& c : cases) {
    bool control = !c.control;
    EXPECT_EQ(next_character(c.text, c.size, &control), c.length) << c.size;
    EXPECT_EQ(control, c.control) << c.size;
  }
}

}  // namespace
