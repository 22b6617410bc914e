#ifndef KORVEN_PLATFORM_LINUX_RELEASE_H_
#define KORVEN_PLATFORM_LINUX_RELEASE_H_

// Returns true when a Linux kernel of release `release` (as uname gives it,
// "6.1.0-13-amd64") reports writeback errors from syncfs: 5.8 and later.
// Before 5.8 syncfs returned 0 whatever happened. A release that can't be
// read gives false, so that korven flushes file by file.
bool syncfs_reports_errors(const char* release);

#endif  // KORVEN_PLATFORM_LINUX_RELEASE_H_
