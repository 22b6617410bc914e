/*
 * Cuts a file name into drive, folder, base and extension, and builds the MEL name from the base.
 * Splitting and measuring the folder share one scan, which starts after the drive and notes the
 * last separator and dot. The rules passed in decide whether drives, backslashes and double-byte
 * characters count.
 */
#include "driver/split_name.h"

#include <stdio.h>
#include <string.h>


namespace {

bool is_separator(char c, const name_rules& rules) {
  return c == '/' || (c == '\\' && rules.backslash_separates);
}

size_t drive_length(const char* name, const name_rules& rules) {
  // The test for an empty name comes first, so name[1] is never read past the terminator.
  return (rules.has_drives && name[0] != '\0' && name[1] == ':') ? 2 : 0;
}

// Finds the last separator and the last '.' after `start`, stepping over
// double-byte characters whole so that a trail byte is never taken for one.
void scan_name(const char* name, size_t start, const name_rules& rules,
               const char** last_separator, const char** last_dot) {
  *last_separator = nullptr;
  *last_dot = nullptr;
  for (const char* p = name + start; *p != '\0'; ++p) {
    // A lead byte right before the terminator counts as a plain character: skipping two bytes
    // there would run past the end.
    if (rules.is_lead_byte && rules.is_lead_byte(static_cast<unsigned char>(*p)) &&
        p[1] != '\0') {
      ++p;
    } else if (is_separator(*p, rules)) {
      *last_separator = p;
    } else if (*p == '.') {
      *last_dot = p;
    }
  }
}

void copy_cut(char* out, size_t capacity, const char* begin, const char* end) {
  size_t length = static_cast<size_t>(end - begin);
  if (length > capacity - 1) length = capacity - 1;
  memcpy(out, begin, length);
  out[length] = '\0';
}

}  // namespace

void split_name(const char* name, const name_rules& rules, name_parts* parts) {
  size_t drive = drive_length(name, rules);
  const char* rest = name + drive;
  const char* end = name + strlen(name);
  const char* separator;
  const char* dot;
  scan_name(name, drive, rules, &separator, &dot);

  const char* base = separator ? separator + 1 : rest;
  // A dot in the folder starts no extension: "a.b/c" has the base "c" and an empty extension.
  if (dot && dot < base) dot = nullptr;
  size_t capacity = rules.part_capacity < max_part_capacity ? rules.part_capacity : max_part_capacity;
  // copy_cut takes one off the capacity, so 0 would wrap round to a huge length.
  if (capacity == 0) capacity = 1;
  copy_cut(parts->drive, sizeof parts->drive, name, rest);
  copy_cut(parts->folder, capacity, rest, base);
  copy_cut(parts->base, capacity, base, dot ? dot : end);
  copy_cut(parts->extension, capacity, dot ? dot : end, end);
}

size_t folder_length(const char* name, const name_rules& rules) {
  size_t drive = drive_length(name, rules);
  const char* separator;
  const char* dot;
  scan_name(name, drive, rules, &separator, &dot);
  return separator ? static_cast<size_t>(separator + 1 - name) : drive;
}

bool make_mel_name(const name_parts& parts, char* mel_name, size_t size) {
  int written = snprintf(mel_name, size, "%s.mel", parts.base);
  // snprintf returns the length without the terminator: "a.mel" gives 5 and needs a size of 6.
  return written >= 0 && static_cast<size_t>(written) < size;
}

bool mel_name_of(const char* name, const name_rules& rules, char* mel_name, size_t size) {
  name_parts parts;
  split_name(name, rules, &parts);
  return make_mel_name(parts, mel_name, size);
}
