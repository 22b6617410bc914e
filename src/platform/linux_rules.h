#ifndef KORVEN_PLATFORM_LINUX_RULES_H_
#define KORVEN_PLATFORM_LINUX_RULES_H_

// When -R may trust one syncfs to have put a group of MEL files on stable
// storage, which renames over an old MEL file it may trust, which file
// systems hold no recordings, and which compare names byte for byte. Pure, so that the tables can be tested anywhere.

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

// Returns true for a file system (statfs's f_type) whose syncfs may run
// while new files are written beside it: ext4 and xfs, where a file's size
// on the disk grows only as its data is written, so that a name the flush
// writes leads at worst to a file cut short, never to one that looks whole.
// Its wait for the device is then worth spending on the next group's
// conversions. btrfs and f2fs write names and sizes apart from data
// (writes_names_apart_from_data), and tmpfs has nothing to write.
bool syncfs_runs_beside_writes(unsigned long file_system_type);

// Returns true for a file system (statfs's f_type) whose every change is
// made through this kernel, so that inotify reports each name made in a
// folder of it: ext4, xfs, btrfs, f2fs, tmpfs. A network file system (NFS,
// CIFS), a FUSE server or an overlay's lower layer can gain names that no
// event tells of.
bool reports_every_name(unsigned long file_system_type);

// Returns true for a file system of the kernel's own (proc, sysfs, debugfs
// and the like): its "regular" files are views of the kernel, never
// recordings, and a read of one may wait forever (/proc/kmsg) or hand out
// what its reader may see and others may not (/proc/self/environ).
bool is_kernel_file_system(unsigned long file_system_type);

// Returns true for a file system (statfs's f_type) that flushes a file with
// no name yet (O_TMPFILE) as it flushes any other, data and inode: ext4,
// xfs, f2fs, and tmpfs, which keeps nothing through a power cut. btrfs logs
// nothing of such a file, and a later flush of the name it took found it
// empty after a power cut; where this isn't known, it is taken not to.
bool flushes_unnamed_files(unsigned long file_system_type);

// Returns true for a file system (statfs's f_type) where a flush of one file
// or folder may put other files' names and sizes on the disk without their
// data: btrfs, whose log of a folder takes in the new names in it while
// each file's data is logged by its own flush alone (such a file was then
// found empty after a power cut), and f2fs, whose checkpoint, which a flush
// of a file with no name or of a folder makes, holds every file's name and
// size (such a file was found at its full size, holding zeros).
bool writes_names_apart_from_data(unsigned long file_system_type);

// Returns true for a FUSE file system, whose server knows nothing of a
// descriptor that only names a file (O_PATH).
bool is_fuse(unsigned long file_system_type);

// Returns true for the kernel's proc file system, whose /proc/self/fd/N
// opens the very file of descriptor N.
bool is_proc_file_system(unsigned long file_system_type);

// Returns true for a file system (statfs's f_type) known to journal its
// folders, whose rename over an existing file is one step on the disk:
// ext4, xfs, btrfs, f2fs, nilfs2, and tmpfs, which keeps nothing through a
// power cut. Every other one is not trusted with it: FAT (vfat, msdos) and
// exFAT have no journal and free the replaced file's clusters apart from
// the folder entry's write, UDF was measured to leave old MEL files holding
// other bytes, and a FUSE server (exFAT, NTFS through ntfs-3g) or NFS
// writes what it likes in what order; nor is one korven doesn't know.
bool renames_in_one_step(unsigned long file_system_type);

// A folder's attribute flag (FS_IOC_GETFLAGS) that makes its names compare
// without regard to case: FS_CASEFOLD_FL.
const unsigned int casefold_flag = 0x40000000;

// Returns true when a folder of the file system `file_system_type`
// (statfs's f_type) is known to compare names byte for byte: xfs (whose
// ASCII-only case-insensitive form is what the ASCII fold of a pattern's
// match already covers), btrfs, and ext4, f2fs and tmpfs folders without
// the casefold attribute among their flags (`flags_read` false when the
// flags could not be read, which these three take for a folder that may
// fold). Every other file system is taken to fold case: FAT, exFAT, NTFS,
// UDF, HFS+, FUSE, NFS, and one korven doesn't know.
bool compares_name_bytes(unsigned long file_system_type, bool flags_read, unsigned int folder_flags);

// Returns true for a file system whose folders fold case only where their
// flags say so (ext4, f2fs, tmpfs): the flags need asking.
bool folds_case_by_folder(unsigned long file_system_type);

#endif  // KORVEN_PLATFORM_LINUX_RULES_H_
