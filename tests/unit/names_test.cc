#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "platform/platform.h"

namespace {

std::string fold(const char* name) { return case_folded(name, strlen(name)); }

// Where the folder folds case, which names are one. POSIX folds with
// Unicode (simple upper case, then full folding and decomposition); Windows
// as its file systems do (the upper case of each unit), which keeps the
// German sharp s apart from "ss" and a decomposed letter from its composed
// form. -1: as the system has it, which differs (wine keeps the final sigma
// as it is, where NTFS's table gives it the capital sigma).
TEST(CaseFolding, NamesThatAFoldingFolderTakesForOne) {
  const struct {
    const char* a;
    const char* b;
    bool one_on_posix;
    int one_on_windows;
  } cases[] = {
      {"Take.mel", "take.mel", true, 1},
      {"A.MEL", "a.mel", true, 1},
      {"\xC3\x89.mel", "\xC3\xA9.mel", true, 1},              // É, é
      {"\xC3\x96.mel", "\xC3\xB6.mel", true, 1},              // Ö, ö
      {"\xC3\x85ngstr\xC3\xB6m", "\xC3\xA5NGSTR\xC3\x96M", true, 1},  // Ångström
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82", true, -1},  // ΣΑΣ, σας: final sigma
      {"\xCE\xA3", "\xCF\x83", true, 1},                      // Σ, σ
      {"\xD0\x96", "\xD0\xB6", true, 1},                      // Ж, ж
      {"\xEF\xBC\xA1", "\xEF\xBD\x81", true, 1},              // fullwidth Ａ, ａ
      {"stra\xC3\x9F" "e", "STRASSE", true, 0},              // ß: "ss" by Unicode's full folding
      {"\xE1\xBA\x9E", "\xC3\x9F", true, 0},                 // ẞ, ß
      {"e\xCC\x81", "\xC3\xA9", true, 0},                    // e + combining acute, é
      {"\xCC\x81\xCC\xA3.mel", "\xCC\xA3\xCC\x81.mel", true, 0},  // marks before any letter, in either order
      {"a.mel", "b.mel", false, 0},
      {"\xC3\xA9", "e", false, 0},                           // é is not e
      {"take.mel", "take.mel ", false, 0},
      {"\xFF" "a", "\xFF" "A", true, 1},                      // a byte of no character stands for itself
  };
  bool windows = platform_name_rules().has_drives;
  for (const auto& c : cases) {
    if (windows && c.one_on_windows < 0) continue;
    bool one = windows ? c.one_on_windows == 1 : c.one_on_posix;
    EXPECT_EQ(fold(c.a) == fold(c.b), one) << c.a << " / " << c.b;
  }
}

TEST(CaseFolding, TheFoldOfAPartIsThePartOfTheFold) {
  // The deletion's check folds a base name and ".mel" apart, the batch the
  // whole MEL name: both must give one key.
  const char* bases[] = {"Take", "\xC3\x89t\xC3\xA9", "e\xCC\x81", "\xCE\xA3", "x\xC3", "stra\xC3\x9F"};
  for (const char* base : bases) {
    std::string whole = std::string(base) + ".mel";
    EXPECT_EQ(fold(whole.c_str()), fold(base) + fold(".mel")) << base;
  }
}

}  // namespace
