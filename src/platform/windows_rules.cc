#include "platform/windows_rules.h"

#include <ctype.h>
#include <string.h>

namespace {

bool same_ascii_name(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    if (tolower(static_cast<unsigned char>(*a)) != tolower(static_cast<unsigned char>(*b))) return false;
  }
  return *a == *b;
}

}  // namespace

bool volume_renames_in_one_step(const char* file_system_name) {
  return same_ascii_name(file_system_name, "NTFS") || same_ascii_name(file_system_name, "ReFS");
}

bool may_be_short_name(const char* name) {
  // Characters, not bytes: a letter beyond ASCII counts as one, so that no
  // name that may be an alias is taken for a long one.
  size_t base = 0, extension = 0;
  bool dot = false;
  for (const char* p = name; *p; ++p) {
    if ((static_cast<unsigned char>(*p) & 0xC0) == 0x80) continue;
    if (*p == ' ' || (*p == '.' && dot)) return false;
    if (*p == '.') {
      dot = true;
    } else {
      ++(dot ? extension : base);
    }
  }
  return base >= 1 && base <= 8 && (dot ? extension >= 1 && extension <= 3 : true);
}
