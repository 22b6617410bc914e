#include "platform/linux_rules.h"

#include <stdio.h>

bool syncfs_reports_errors(const char* release) {
  int major = 0, minor = 0;
  if (sscanf(release, "%d.%d", &major, &minor) != 2) return false;
  return major > 5 || (major == 5 && minor >= 8);
}

bool syncfs_covers(unsigned long file_system_type) {
  // The magic numbers of <linux/magic.h>.
  static const unsigned long covered[] = {
      0xEF53,      // ext2, ext3, ext4
      0x58465342,  // xfs
      0x9123683E,  // btrfs
      0xF2F52010,  // f2fs
      0x01021994,  // tmpfs
  };
  for (unsigned long type : covered) {
    if (type == file_system_type) return true;
  }
  return false;
}
