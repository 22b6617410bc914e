#include <gtest/gtest.h>

#include "platform/linux_rules.h"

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

}  // namespace
