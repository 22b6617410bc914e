/*
 * Checks the progress line that format_progress writes: its figures, how it is fitted to the
 * terminal's width, and how it shows unusual characters of a name.
 */
#include "mel/progress.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each call also checks that the length returned is that of the terminated text in the buffer.
std::string progress(const char* name, uint64_t done, uint64_t total, double seconds, unsigned columns) {
  char out[512];
  size_t length = format_progress(name, done, total, seconds, columns, out, sizeof out);
  EXPECT_EQ(length, std::string(out).size());
  return std::string(out, length);
}

const uint64_t mib = 1 << 20;

// Time left is what remains divided by the mean rate so far: 712 MiB at 78 MiB/s is 9 s, and 4095
// s shows as 1 h 8 min. With nothing done there is no rate, so both figures are left out.
TEST(Progress, TheLineSaysHowFarHowFastAndHowLong) {
  const struct {
    uint64_t done, total;
    double seconds;
    const char* line;
  } cases[] = {
      {312 * mib, 1024 * mib, 4, "take.wav: 312.0 MiB of 1.0 GiB (30%), 78.0 MiB/s, 9 s left"},
      {10 * mib, 1000 * mib, 1, "take.wav: 10.0 MiB of 1000.0 MiB (1%), 10.0 MiB/s, 1 min 39 s left"},
      {1 * mib, 4096 * mib, 1, "take.wav: 1.0 MiB of 4.0 GiB (0%), 1.0 MiB/s, 1 h 8 min left"},
      {500, 1000, 2, "take.wav: 500 B of 1000 B (50%), 250 B/s, 2 s left"},
      {0, 1000, 2, "take.wav: 0 B of 1000 B (0%)"},
      {7, 7, 1, "take.wav: 7 B of 7 B (100%), 7 B/s, 0 s left"},
  };
  for (const auto& c : cases) EXPECT_EQ(progress("take.wav", c.done, c.total, c.seconds, 200), c.line);
}

TEST(Progress, ANameThatDoesNotFitLosesItsStartAndTheLineNeverFillsTheTerminal) {
  std::string name = "recordings/" + std::string(100, 'x') + "/final take.wav";
  // The figures take 50 columns and the name 126, so only 200 columns hold both. At 70 the line
  // may have 69, which leaves 16 for the name's end after the dots.
  for (unsigned columns : {70u, 80u, 120u, 200u}) {
    std::string line = progress(name.c_str(), 312 * mib, 1024 * mib, 4, columns);
    EXPECT_LT(line.size(), columns) << line;
    EXPECT_NE(line.find("final take.wav: 312.0 MiB"), std::string::npos) << line;
    EXPECT_EQ(line.compare(0, 3, "...") == 0, columns < 200) << line;
    if (columns < 200) {
      EXPECT_EQ(line.size(), columns - 1) << line;
    }
  }
  // Too narrow for any of the name: the figures alone, cut.
  EXPECT_EQ(progress(name.c_str(), 312 * mib, 1024 * mib, 4, 20), ": 312.0 MiB of 1.0 ");
}

TEST(Progress, ControlCharactersOfANameAreShownAsQuestionMarks) {
  EXPECT_EQ(progress("\x1b]0;owned\x07.wav", 1, 2, 1, 200), "?]0;owned?.wav: 1 B of 2 B (50%), 1 B/s, 1 s left");
  // A character beyond ASCII takes two columns here, so that a wide one
  // never wraps: three of them and the figures need 46 columns.
  EXPECT_EQ(progress("\xce\xb1\xce\xb2\xce\xb3.wav", 1, 2, 1, 46),
            "\xce\xb1\xce\xb2\xce\xb3.wav: 1 B of 2 B (50%), 1 B/s, 1 s left");
  // One column less and the 45 needed no longer fit in 44. The figures take 35 and the dots 3,
  // which leaves 6: two for the last Greek letter and four for ".wav".
  std::string line = progress("\xce\xb1\xce\xb2\xce\xb3.wav", 1, 2, 1, 45);
  EXPECT_EQ(line, "...\xce\xb3.wav: 1 B of 2 B (50%), 1 B/s, 1 s left");
}

}  // namespace
