// When two names in a folder are one name: as NTFS and FAT compare them,
// each UTF-16 unit in the system's upper case of the invariant locale.

#include <windows.h>

#include <string.h>

#include "platform/platform.h"
#include "platform/utf.h"

std::string case_folded(const char* name, size_t length) {
  std::u16string units;
  // A byte of no character becomes U+FFFD: names that differ only there
  // share a key, which keeps a WAV file. The system's names never have one.
  utf8_to_utf16(name, length, &units);
  if (units.empty()) return std::string();
  std::u16string upper(units.size(), u'\0');
  const wchar_t* in = reinterpret_cast<const wchar_t*>(units.data());
  int count = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, in, static_cast<int>(units.size()),
                            reinterpret_cast<wchar_t*>(&upper[0]), static_cast<int>(upper.size()), nullptr,
                            nullptr, 0);
  if (count <= 0) {
    // Where the system can't map them, ASCII letters at least are one
    // name whatever their case, as in every folder of Windows.
    for (char16_t& unit : units) {
      if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - u'a' + u'A');
    }
    return utf16_to_utf8(units.data(), units.size());
  }
  return utf16_to_utf8(upper.data(), static_cast<size_t>(count));
}

void name_key(const folder_handle&, const char* name, size_t length, std::string* key) {
  *key = case_folded(name, length);
}

bool names_are_bytes(const folder_handle&) { return false; }

bool same_name(const folder_handle&, const char* a, const char* b) {
  return strcmp(a, b) == 0 || case_folded(a, strlen(a)) == case_folded(b, strlen(b));
}

bool listed_as_spelled(const folder_handle&, const char*) { return true; }
