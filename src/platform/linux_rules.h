#ifndef KORVEN_PLATFORM_LINUX_RULES_H_
#define KORVEN_PLATFORM_LINUX_RULES_H_

// When -R may trust one syncfs to have put a group of MEL files on stable
// storage, and which file systems hold no recordings. Pure, so that the tables can be tested anywhere.

// Returns true when a Linux kernel of release `release` (as uname gives it,
// "6.1.0-13-amd64") reports writeback errors from syncfs: 5.8 and later.
// Before 5.8 syncfs returned 0 whatever happened. A release that can't be
// read gives false, so that korven flushes file by file.
bool syncfs_reports_errors(const char* release);

// Returns true for a file system (statfs's f_type) whose syncfs writes every
// file out and flushes the device's cache: ext4, xfs, btrfs, f2fs, and tmpfs,
// which has nothing to flush. FUSE passes no syncfs to its server, and vfat
// sends no cache flush; there and on every other file system each file is
// flushed with fsync.
bool syncfs_covers(unsigned long file_system_type);

// Returns true for a file system of the kernel's own (proc, sysfs, debugfs
// and the like): its "regular" files are views of the kernel, never
// recordings, and a read of one may wait forever (/proc/kmsg) or hand out
// what its reader may see and others may not (/proc/self/environ).
bool is_kernel_file_system(unsigned long file_system_type);

// Returns false for a file system (statfs's f_type) whose rename over an
// existing file is no single step on the disk: FAT (vfat, msdos), which has
// no journal and frees the replaced file's clusters apart from the folder
// entry's write. Every other file system is taken at its word.
bool renames_in_one_step(unsigned long file_system_type);

#endif  // KORVEN_PLATFORM_LINUX_RULES_H_
