/*
 * Decides from a kernel release's first two numbers.
 */
#include "platform/linux_release.h"

#include <stdio.h>

bool syncfs_reports_errors(const char* release) {
  int major = 0, minor = 0;
  if (sscanf(release, "%d.%d", &major, &minor) != 2) return false;
  // Compared as integers, so 5.10 passes.
  return major > 5 || (major == 5 && minor >= 8);
}
