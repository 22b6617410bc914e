#include "platform/linux_rules.h"

#include <stdio.h>

namespace {

// Whether `type` is one of the magic numbers of `table`.
template <size_t count>
bool listed(const unsigned long (&table)[count], unsigned long type) {
  for (unsigned long entry : table) {
    if (entry == type) return true;
  }
  return false;
}

}  // namespace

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
  return listed(covered, file_system_type);
}

bool syncfs_runs_beside_writes(unsigned long file_system_type) {
  static const unsigned long beside[] = {
      0xEF53,      // ext2, ext3, ext4
      0x58465342,  // xfs
  };
  return listed(beside, file_system_type);
}

bool reports_every_name(unsigned long file_system_type) {
  static const unsigned long local[] = {
      0xEF53,      // ext2, ext3, ext4
      0x58465342,  // xfs
      0x9123683E,  // btrfs
      0xF2F52010,  // f2fs
      0x01021994,  // tmpfs
  };
  return listed(local, file_system_type);
}

bool is_kernel_file_system(unsigned long file_system_type) {
  static const unsigned long kernel[] = {
      0x9FA0,      // proc
      0x62656572,  // sysfs
      0x64626720,  // debugfs
      0x74726163,  // tracefs
      0x73636673,  // securityfs
      0x0027E0EB,  // cgroup
      0x63677270,  // cgroup2
      0x62656570,  // configfs
      0xCAFE4A11,  // bpf
      0x6165676C,  // pstore
      0xDE5E81E4,  // efivarfs
      0x00001CD1,  // devpts
      0xF97CFF8C,  // selinuxfs
      0x43415D53,  // smackfs
      0x42494E4D,  // binfmt_misc
      0x65735543,  // fusectl
      0x19800202,  // mqueue
      0x6E736673,  // nsfs
      0x6E667364,  // nfsd
      0x67596969,  // rpc_pipefs
      0xABBA1974,  // xenfs
      0x76A9F425,  // ocfs2_dlmfs: opening a file takes a lock
      0x0A647361,  // functionfs
      0xAEE71EE7,  // gadgetfs
      0xC7571590,  // hypfs
      0x23C9B64E,  // spufs
      0x00009FA2,  // usbdevfs
      0x00009FA1,  // openpromfs
      0x07655821,  // resctrl
  };
  return listed(kernel, file_system_type);
}

bool flushes_unnamed_files(unsigned long file_system_type) {
  static const unsigned long flushing[] = {
      0xEF53,      // ext2, ext3, ext4
      0x58465342,  // xfs
      0xF2F52010,  // f2fs
      0x01021994,  // tmpfs
  };
  return listed(flushing, file_system_type);
}

bool writes_names_apart_from_data(unsigned long file_system_type) {
  static const unsigned long apart[] = {
      0x9123683E,  // btrfs
      0xF2F52010,  // f2fs
  };
  return listed(apart, file_system_type);
}

bool is_fuse(unsigned long file_system_type) { return file_system_type == 0x65735546; }

bool is_proc_file_system(unsigned long file_system_type) { return file_system_type == 0x9FA0; }

bool renames_in_one_step(unsigned long file_system_type) {
  static const unsigned long journaled[] = {
      0xEF53,      // ext2, ext3, ext4
      0x58465342,  // xfs
      0x9123683E,  // btrfs
      0xF2F52010,  // f2fs
      0x3434,      // nilfs2
      0x01021994,  // tmpfs
  };
  return listed(journaled, file_system_type);
}

bool folds_case_by_folder(unsigned long file_system_type) {
  static const unsigned long by_folder[] = {
      0xEF53,      // ext4, with the casefold feature
      0xF2F52010,  // f2fs, likewise
      0x01021994,  // tmpfs, mounted with casefold (Linux 6.13 and later)
  };
  return listed(by_folder, file_system_type);
}

bool compares_name_bytes(unsigned long file_system_type, bool flags_read, unsigned int folder_flags) {
  static const unsigned long bytes[] = {
      0x58465342,  // xfs
      0x9123683E,  // btrfs
  };
  if (listed(bytes, file_system_type)) return true;
  return folds_case_by_folder(file_system_type) && flags_read && (folder_flags & casefold_flag) == 0;
}
