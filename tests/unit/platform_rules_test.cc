#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "platform/console.h"
#include "platform/linux_rules.h"
#include "platform/temp_name.h"

namespace {

TEST(LinuxRelease, SyncfsIsTrustedFromLinux58On) {
  const struct {
    const char* release;
    bool trusted;
  } cases[] = {
      {"5.7.19", false}, {"5.8.0", true},  {"5.10.0-28-amd64", true}, {"6.1.0-13-amd64", true},
      {"4.19", false},   {"4.19.0", false}, {"3.10.0-1160.el7.x86_64", false}, {"10.0", true},
      {"5", false},      {"", false},      {"garbage", false},        {"-6.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(syncfs_reports_errors(c.release), c.trusted) << c.release;
}

TEST(LinuxRules, OneSyncfsCoversOnlyFileSystemsThatFlushTheirDevice) {
  const struct {
    unsigned long type;
    bool covered;
  } cases[] = {
      {0xEF53, true},       // ext4
      {0x58465342, true},   // xfs
      {0x9123683E, true},   // btrfs
      {0xF2F52010, true},   // f2fs
      {0x01021994, true},   // tmpfs
      {0x65735546, false},  // FUSE: syncfs never reaches the server
      {0x4d44, false},      // vfat: no cache flush
      {0x6969, false},      // NFS
      {0x794c7630, false},  // overlayfs
      {0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(syncfs_covers(c.type), c.covered) << std::hex << c.type;
}

TEST(LinuxRules, FilesOfTheKernelsOwnFileSystemsAreNoRecordings) {
  const struct {
    unsigned long type;
    bool kernel;
  } cases[] = {
      {0x9FA0, true},       // proc: /proc/kmsg waits, /proc/self/environ leaks
      {0x62656572, true},   // sysfs
      {0x64626720, true},   // debugfs
      {0x74726163, true},   // tracefs
      {0x63677270, true},   // cgroup2
      {0xEF53, false},      // ext4
      {0x01021994, false},  // tmpfs, /dev/shm among them
      {0x65735546, false},  // FUSE: a user's own, which may hold recordings
      {0x6969, false},      // NFS
      {0x4d44, false},      // vfat
      {0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_kernel_file_system(c.type), c.kernel) << std::hex << c.type;
}

TEST(LinuxRules, FatAloneRenamesInSeveralSteps) {
  EXPECT_FALSE(renames_in_one_step(0x4d44));  // vfat, msdos
  for (unsigned long type : {0xEF53ul, 0x58465342ul, 0x9123683Eul, 0xF2F52010ul, 0x01021994ul}) {
    EXPECT_TRUE(renames_in_one_step(type)) << std::hex << type;
  }
}

TEST(TerminalNames, ControlCharactersAreToldFromTheRest) {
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
      {"\xa0", 1, false},             // a stray byte that is no control
      {"\xff", 1, false},
      {"\xc2", 1, false},             // cut short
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

TEST(TemporaryName, OnlyTheNamesKorvenGivesAreTemporary) {
  char name[64];
  ASSERT_TRUE(make_temporary_name(name, sizeof name, 944, 0));
  EXPECT_STREQ(name, ".korven-944-0.tmp");
  EXPECT_TRUE(is_temporary_name(name));
  ASSERT_TRUE(make_temporary_name(name, sizeof name, 4294967295ul, 4294967295u));
  EXPECT_TRUE(is_temporary_name(name));
  EXPECT_FALSE(make_temporary_name(name, 10, 944, 0));  // doesn't fit

  for (const char* other : {".korven-944-0.tmp.wav", ".korven-944-.tmp", ".korven--0.tmp", ".korven-944-x.tmp",
                            "korven-944-0.tmp", ".korven-944-0.TMP", ".korven-944-0", ".korven-944_0.tmp",
                            ".korven-9a4-0.tmp", "song.wav", ""}) {
    EXPECT_FALSE(is_temporary_name(other)) << other;
  }
}

}  // namespace
