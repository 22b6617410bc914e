#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct scan_case {
  std::vector<const char*> args;  // after the program's name
  bool windows;                   // Windows rules, else POSIX rules
  bool show_usage;
  bool delete_converted;
  std::vector<std::string> patterns;  // expected when no usage
};

const scan_case scan_cases[] = {
    // Mode choice, the same under either rules.
    {{}, false, true, false, {}},
    {{"?"}, false, true, false, {}},
    {{"?x", "*.wav", "-R"}, false, true, false, {}},
    {{"-R"}, false, true, false, {}},
    {{"-r"}, false, true, false, {}},
    {{"/R"}, false, true, false, {}},
    {{"/r"}, true, true, false, {}},
    {{"-x"}, false, true, false, {}},
    {{"-"}, false, true, false, {}},
    {{"--help"}, false, true, false, {}},
    {{"--help"}, true, true, false, {}},
    {{"-R.wav"}, false, true, false, {}},
    {{"/abs/*.wav"}, true, true, false, {}},
    // Batches.
    {{"*.wav"}, false, false, false, {"*.wav"}},
    {{"-R", "-R"}, false, false, true, {"*.WAV"}},
    {{"-x", "-R"}, false, false, true, {"*.WAV"}},
    {{"-x", "-y"}, false, false, false, {"*.WAV"}},
    {{"*.wav", "-r"}, false, false, true, {"*.wav"}},
    {{"-r", "*.wav"}, false, false, true, {"*.wav"}},
    {{"", "b.wav"}, false, false, false, {"b.wav"}},
    {{"", ""}, false, false, false, {"*.WAV"}},
    {{"a?.wav"}, false, false, false, {"a?.wav"}},
    // '/' opens a switch on Windows; on POSIX only a two-character one.
    {{"/R", "*.wav"}, false, false, true, {"*.wav"}},
    {{"/r", "*.wav"}, true, false, true, {"*.wav"}},
    {{"/abs/*.wav"}, false, false, false, {"/abs/*.wav"}},
    {{"/abs/*.wav", "-R"}, false, false, true, {"/abs/*.wav"}},
    {{"/rec/*.wav", "x"}, true, false, true, {"x"}},
    // A POSIX shell hands over the names it expanded: a switch is exactly
    // two characters, any other argument is a pattern, and every one of
    // them is searched. Windows keeps to the first non-switch argument, and
    // a switch there is anything that begins with '-' or '/', of which only
    // the second character counts.
    {{"-Rx", "*.wav"}, false, false, false, {"-Rx", "*.wav"}},
    {{"-Rx", "*.wav"}, true, false, true, {"*.wav"}},
    {{"-xR", "*.wav"}, false, false, false, {"-xR", "*.wav"}},
    {{"-xR", "*.wav"}, true, false, false, {"*.wav"}},
    {{"-R.wav", "a.wav", "b.wav", "c.wav"}, false, false, false, {"-R.wav", "a.wav", "b.wav", "c.wav"}},
    {{"-R.wav", "a.wav", "b.wav", "c.wav"}, true, false, true, {"a.wav"}},
    {{"-take*.wav", "-R"}, false, false, true, {"-take*.wav"}},
    {{"-take*.wav", "-R"}, true, false, true, {"*.WAV"}},
    {{"a.wav", "b.wav"}, false, false, false, {"a.wav", "b.wav"}},
    {{"a.wav", "b.wav"}, true, false, false, {"a.wav"}},
    {{"a.wav", "a.wav"}, false, false, false, {"a.wav", "a.wav"}},
    {{"a.wav", "a.wav"}, true, false, false, {"a.wav"}},
    {{"a.wav", "", "-r", "b.wav"}, false, false, true, {"a.wav", "b.wav"}},
    {{"a.wav", "", "-r", "b.wav"}, true, false, true, {"a.wav"}},
    {{"x.wav", "?"}, false, false, false, {"x.wav", "?"}},
    {{"x.wav", "?"}, true, false, false, {"x.wav"}},
    {{"--", "a.wav"}, false, false, false, {"a.wav"}},
    {{"--help", "a.wav"}, false, false, false, {"--help", "a.wav"}},
    {{"--help", "a.wav"}, true, false, false, {"a.wav"}},
    {{"-", "a.wav"}, false, false, false, {"-", "a.wav"}},
    {{"-", "a.wav"}, true, false, false, {"a.wav"}},
    {{"/", "x"}, false, false, false, {"/", "x"}},
    {{"/", "x"}, true, false, false, {"x"}},
    {{"/Rx", "/r"}, false, false, true, {"/Rx"}},
    {{"/Rx", "-x"}, true, false, true, {"*.WAV"}},
};

void PrintTo(const scan_case& c, std::ostream* os) {
  *os << (c.windows ? "windows:" : "posix:");
  for (const char* arg : c.args) *os << " [" << arg << "]";
}

class ScanTest : public testing::TestWithParam<scan_case> {};

TEST_P(ScanTest, ChoosesModeSwitchAndPatterns) {
  const scan_case& c = GetParam();
  std::vector<const char*> argv = {"korven"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const name_rules& rules = c.windows ? windows_name_rules_without_dbcs : posix_name_rules;
  command_line got = scan_command_line(static_cast<int>(argv.size()), argv.data(), rules);
  EXPECT_EQ(got.show_usage, c.show_usage);
  if (!c.show_usage) {
    EXPECT_EQ(got.delete_converted, c.delete_converted);
    EXPECT_EQ(std::vector<std::string>(got.patterns.begin(), got.patterns.end()), c.patterns);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ScanTest, testing::ValuesIn(scan_cases));

}  // namespace
