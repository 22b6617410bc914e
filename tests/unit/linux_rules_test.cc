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

TEST(LinuxRules, OnlyJournaledFileSystemsRenameOverAFileInOneStep) {
  const struct {
    unsigned long type;
    bool one_step;
  } cases[] = {
      {0xEF53, true},       // ext4
      {0x58465342, true},   // xfs
      {0x9123683E, true},   // btrfs
      {0xF2F52010, true},   // f2fs
      {0x3434, true},       // nilfs2
      {0x01021994, true},   // tmpfs
      {0x4d44, false},      // vfat, msdos
      {0x2011BAB0, false},  // exFAT, the kernel's driver: a recorder's SDXC card
      {0x15013346, false},  // UDF
      {0x65735546, false},  // FUSE: exFAT through exfat-fuse, NTFS through ntfs-3g
      {0x6969, false},      // NFS
      {0x5346544E, false},  // NTFS, the kernel's read-only driver
      {0x7366746E, false},  // NTFS, ntfs3
      {0x794C7630, false},  // overlay: what the layer below does is not known
      {0, false},           // a file system korven doesn't know
  };
  for (const auto& c : cases) {
    EXPECT_EQ(renames_in_one_step(c.type), c.one_step) << std::hex << c.type;
  }
}

TEST(LinuxRules, FileSystemsWhoseEveryNewNameAnEventReports) {
  const struct {
    unsigned long type;
    bool reported;
  } cases[] = {
      {0xEF53, true},       // ext4
      {0x58465342, true},   // xfs
      {0x9123683E, true},   // btrfs
      {0xF2F52010, true},   // f2fs
      {0x01021994, true},   // tmpfs
      {0x6969, false},      // NFS: another machine's names
      {0xFF534D42, false},  // CIFS
      {0x65735546, false},  // FUSE: the server's
      {0x794C7630, false},  // overlay: its lower layer's
      {0x4d44, false},      // vfat: not known to
      {0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reports_every_name(c.type), c.reported) << std::hex << c.type;
  }
}

TEST(LinuxRules, FileSystemsThatFlushAFileWithNoNameAsAnyOther) {
  const struct {
    unsigned long type;
    bool flushes;
  } cases[] = {
      {0xEF53, true},       // ext4
      {0x58465342, true},   // xfs
      {0xF2F52010, true},   // f2fs
      {0x01021994, true},   // tmpfs
      {0x9123683E, false},  // btrfs: a flush of it before it has a name is lost later
      {0x15013346, false},  // udf
      {0x794C7630, false},  // overlay
      {0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flushes_unnamed_files(c.type), c.flushes) << std::hex << c.type;
  }
}

TEST(LinuxRules, OnlyKnownFileSystemsCompareNamesByteForByte) {
  const unsigned int casefold = 0x40000000;  // FS_CASEFOLD_FL
  const struct {
    unsigned long type;
    bool flags_read;
    unsigned int flags;
    bool bytes;
  } cases[] = {
      {0xEF53, true, 0, true},                // ext4
      {0xEF53, true, 0x80000, true},          // ext4, other flags (extents)
      {0xEF53, true, casefold, false},        // ext4, a casefold folder
      {0xEF53, false, 0, false},              // ext4, flags unknown
      {0xF2F52010, true, 0, true},            // f2fs
      {0xF2F52010, true, casefold, false},    // f2fs, casefold
      {0x01021994, true, 0, true},            // tmpfs
      {0x01021994, true, casefold, false},    // tmpfs mounted with casefold
      {0x01021994, false, 0, false},          // tmpfs, flags unknown
      {0x58465342, false, 0, true},           // xfs: no casefold folders
      {0x9123683E, false, 0, true},           // btrfs
      {0x4d44, true, 0, false},               // vfat
      {0x2011BAB0, true, 0, false},           // exFAT, the kernel's
      {0x65735546, true, 0, false},           // FUSE: exfat-fuse, ntfs-3g
      {0x5346544E, true, 0, false},           // NTFS, the kernel's
      {0x15013346, true, 0, false},           // UDF
      {0x482B, true, 0, false},               // HFS+
      {0x6969, true, 0, false},               // NFS
      {0x794c7630, true, 0, false},           // overlayfs
      {0, true, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compares_name_bytes(c.type, c.flags_read, c.flags), c.bytes) << std::hex << c.type << " " << c.flags;
  }
  EXPECT_EQ(casefold_flag, casefold);
}

TEST(LinuxRules, FileSystemsThatWriteNamesApartFromData) {
  const struct {
    unsigned long type;
    bool apart;
  } cases[] = {
      {0x9123683E, true},   // btrfs: a folder's log takes in its new names
      {0xF2F52010, true},   // f2fs: a checkpoint holds every name and size
      {0xEF53, false},      // ext4: its journal commits data before names
      {0x58465342, false},  // xfs
      {0x01021994, false},  // tmpfs
      {0x4d44, false},      // vfat: renames not trusted, the files placed flushed first for that
      {0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writes_names_apart_from_data(c.type), c.apart) << std::hex << c.type;
  }
}

TEST(LinuxRules, OnlyFileSystemsThatGrowAFileAsItsDataIsWrittenFlushBesideTheConversions) {
  const struct {
    unsigned long type;
    bool beside;
  } cases[] = {
      {0xEF53, true},       // ext4
      {0x58465342, true},   // xfs
      {0x9123683E, false},  // btrfs: a new name may reach the disk before its file's data
      {0xF2F52010, false},  // f2fs: likewise, at its full size, holding zeros
      {0x01021994, false},  // tmpfs: nothing to wait for
      {0x65735546, false},  // FUSE: no syncfs that reaches the server
      {0x4d44, false},      // vfat
      {0x6969, false},      // NFS
      {0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(syncfs_runs_beside_writes(c.type), c.beside) << std::hex << c.type;
  }
}

}  // namespace
