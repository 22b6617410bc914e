#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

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

// Units held for a console in a buffer of `capacity`, followed by guard
// units that nothing may touch, and a console that records each write it is
// given and checks it as it comes.
class HeldUnits {
 public:
  static constexpr size_t kGuard = 4;
  static constexpr char16_t kUntouched = 0xA5A5;

  explicit HeldUnits(size_t capacity) : storage_(capacity + kGuard, kUntouched) {
    pending_ = {storage_.data(), capacity, 0};
  }

  bool add(const std::string& text) {
    bool added = console_units_add(&pending_, text.data(), text.size(), write, this);
    check_guard();
    return added;
  }

  bool flush() {
    bool flushed = console_units_flush(&pending_, write, this);
    check_guard();
    EXPECT_EQ(pending_.used, 0u);
    return flushed;
  }

  // The write (counted from 0) that fails; none when negative.
  int fail_at = -1;
  std::vector<std::u16string> writes;

  std::u16string written() const {
    std::u16string all;
    for (const auto& w : writes) all += w;
    return all;
  }

 private:
  static bool write(void* context, const char16_t* units, size_t count) {
    auto* self = static_cast<HeldUnits*>(context);
    size_t capacity = self->pending_.capacity;
    EXPECT_GT(count, 0u);
    EXPECT_LE(count, capacity);
    EXPECT_EQ(units, self->storage_.data());
    // Never read past the storage, however wrong the count.
    size_t readable = std::min(count, self->storage_.size());
    bool fails = self->fail_at == static_cast<int>(self->writes.size());
    self->writes.emplace_back(units, units + readable);
    return !fails;
  }

  void check_guard() {
    size_t capacity = pending_.capacity;
    EXPECT_LE(pending_.used, capacity);
    for (size_t k = capacity; k < storage_.size(); ++k) {
      EXPECT_EQ(storage_[k], kUntouched) << "unit " << k << " past a capacity of " << capacity;
    }
  }

  std::vector<char16_t> storage_;
  console_units pending_;
};

// One character of a line: its UTF-8 bytes and the units the console is
// given for it.
struct piece {
  const char* text;
  std::u16string units;
};

const piece letter = {"a", {u'a'}};
const piece line_end = {"\n", {u'\r', u'\n'}};
const piece note = {"\xf0\x9f\x8e\xb5", {0xD83C, 0xDFB5}};      // U+1F3B5
const piece first_pair = {"\xf0\x90\x80\x80", {0xD800, 0xDC00}};  // U+10000
const piece last_pair = {"\xf4\x8f\xbf\xbf", {0xDBFF, 0xDFFF}};   // U+10FFFF
const piece lone_high = {"\xed\xa0\x80", {0xD800}};
const piece lone_low = {"\xed\xb0\x80", {0xDC00}};
const piece euro = {"\xe2\x82\xac", {0x20AC}};
const piece stray = {"\xff", {0xFFFD}};

TEST(ConsoleUnits, EveryWriteFitsAndNoCharacterOrLineEndIsSplit) {
  // Lines longer than the room held, with the character of each shape at
  // every offset across its edge; given whole, or a character at a time as
  // a line's pieces come.
  const std::vector<std::vector<piece>> shapes = {
      {note},
      {line_end},
      {first_pair, last_pair},
      {note, line_end},
      {line_end, line_end},
      {lone_high, note},
      {lone_high, lone_low},  // two lone halves: a pair in units, two characters
      {euro, stray, note},
  };
  for (size_t capacity = 3; capacity <= 8; ++capacity) {
    for (size_t s = 0; s < shapes.size(); ++s) {
      for (size_t offset = 0; offset <= 2 * capacity + 2; ++offset) {
        for (bool whole : {true, false}) {
          std::vector<piece> line(offset, letter);
          for (int twice = 0; twice < 2; ++twice) {
            line.insert(line.end(), shapes[s].begin(), shapes[s].end());
          }
          line.push_back(letter);
          line.push_back(line_end);
          std::string text;
          std::u16string expected;
          std::vector<size_t> boundaries = {0};
          for (const piece& p : line) {
            text += p.text;
            expected += p.units;
            boundaries.push_back(expected.size());
          }
          SCOPED_TRACE(testing::Message() << "capacity " << capacity << ", shape " << s
                                          << ", offset " << offset << (whole ? ", whole" : ""));
          HeldUnits held(capacity);
          if (whole) {
            EXPECT_TRUE(held.add(text));
          } else {
            for (const piece& p : line) EXPECT_TRUE(held.add(p.text));
          }
          EXPECT_TRUE(held.flush());
          EXPECT_EQ(held.written(), expected);
          size_t at = 0;
          for (const auto& w : held.writes) {
            at += w.size();
            EXPECT_TRUE(std::find(boundaries.begin(), boundaries.end(), at) != boundaries.end())
                << "a write ends inside a character, at unit " << at;
          }
        }
      }
    }
  }
}

TEST(ConsoleUnits, ALineThatFitsGoesOutInOneWriteWhenFlushed) {
  // A line of one unit less than the room held, its CR LF included.
  for (size_t capacity = 3; capacity <= 8; ++capacity) {
    size_t before_end = capacity - 3;
    std::vector<std::vector<piece>> lines = {std::vector<piece>(before_end, letter)};
    if (before_end >= 2) {
      std::vector<piece> ending_in_pair(before_end - 2, letter);
      ending_in_pair.push_back(note);
      lines.push_back(ending_in_pair);
      std::vector<piece> beginning_with_pair = {note};
      beginning_with_pair.resize(before_end - 1, letter);
      lines.push_back(beginning_with_pair);
    }
    for (auto& line : lines) {
      line.push_back(line_end);
      std::string text;
      std::u16string expected;
      for (const piece& p : line) {
        text += p.text;
        expected += p.units;
      }
      SCOPED_TRACE(testing::Message() << "capacity " << capacity << ", " << text);
      HeldUnits held(capacity);
      for (int twice = 0; twice < 2; ++twice) {
        EXPECT_TRUE(held.add(text));
        EXPECT_TRUE(held.writes.empty());
        EXPECT_TRUE(held.flush());
        EXPECT_TRUE(held.flush());  // nothing held: nothing written
        ASSERT_EQ(held.writes.size(), 1u);
        EXPECT_EQ(held.writes[0], expected);
        held.writes.clear();
      }
    }
  }
}

TEST(ConsoleUnits, AFailedWriteDropsWhatItWasGivenAndTheRestOfItsText) {
  HeldUnits held(4);
  held.fail_at = 0;
  EXPECT_FALSE(held.add("abcdef"));
  ASSERT_EQ(held.writes.size(), 1u);
  EXPECT_EQ(std::u16string(u"abcdef").compare(0, held.writes[0].size(), held.writes[0]), 0);
  held.writes.clear();
  held.fail_at = -1;
  // What follows starts from nothing held: no unit of before comes again.
  EXPECT_TRUE(held.add("xy\n"));
  EXPECT_TRUE(held.flush());
  EXPECT_EQ(held.written(), u"xy\r\n");

  // A flush that fails holds nothing after it either.
  held.writes.clear();
  EXPECT_TRUE(held.add("x\n"));
  EXPECT_TRUE(held.writes.empty());
  held.fail_at = 0;
  EXPECT_FALSE(held.flush());
  EXPECT_EQ(held.written(), u"x\r\n");
  held.writes.clear();
  held.fail_at = -1;
  EXPECT_TRUE(held.add("z"));
  EXPECT_TRUE(held.flush());
  EXPECT_EQ(held.written(), u"z");
}

}  // namespace
