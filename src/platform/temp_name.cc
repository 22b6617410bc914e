#include "platform/temp_name.h"

#include <stdio.h>
#include <string.h>

namespace {

const char prefix[] = ".korven-";
const char suffix[] = ".tmp";

// Skips one run of decimal digits. Returns the first byte after it, or null
// when there is none.
const char* skip_digits(const char* p) {
  const char* start = p;
  while (*p >= '0' && *p <= '9') ++p;
  return p == start ? nullptr : p;
}

}  // namespace

bool make_temporary_name(char* out, size_t size, unsigned long pid, unsigned serial) {
  int written = snprintf(out, size, "%s%lu-%u%s", prefix, pid, serial, suffix);
  return written >= 0 && static_cast<size_t>(written) < size;
}

bool is_temporary_name(const char* name) {
  if (strncmp(name, prefix, sizeof prefix - 1) != 0) return false;
  const char* p = skip_digits(name + sizeof prefix - 1);
  if (!p || *p != '-') return false;
  p = skip_digits(p + 1);
  return p && strcmp(p, suffix) == 0;
}
