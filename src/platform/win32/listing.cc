// Long names: the listing of a folder, which gives every entry's long name
// and never a short alias, the match of a pattern against them by the
// Windows search's rules.

#include <windows.h>

#include <string.h>

#include <algorithm>

#include "platform/match.h"
#include "platform/platform.h"
#include "platform/utf.h"
#include "platform/win32/win32.h"

namespace {

// Letters compared as the file system compares names: ordinally, by the
// system's upper-case table.
bool same_letter_by_system(char16_t a, char16_t b) {
  wchar_t x = a, y = b;
  return CompareStringOrdinal(&x, 1, &y, 1, TRUE) == CSTR_EQUAL;
}

// Closes a search on every way out, a lack of memory in the listing among them.
struct find_handle {
  HANDLE handle;
  ~find_handle() {
    if (handle != INVALID_HANDLE_VALUE) FindClose(handle);
  }
};

// Lists every entry of `folder` with its long name in UTF-16 and UTF-8,
// handing each to `take`. Returns false when the folder can't be listed.
template <typename Take>
bool list_folder(const folder_handle& folder, Take take) {
  std::wstring search;
  if (handle_of(folder.handle) == INVALID_HANDLE_VALUE || !to_wide(folder.path.c_str(), &search)) {
    return false;
  }
  search += L'*';
  WIN32_FIND_DATAW record;
  // The basic record leaves out the short alias.
  find_handle found{FindFirstFileExW(search.c_str(), FindExInfoBasic, &record, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH)};
  if (found.handle == INVALID_HANDLE_VALUE) return false;
  do {
    std::u16string name(record.cFileName, record.cFileName + wcslen(record.cFileName));
    bool is_folder = (record.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    take(name, is_folder);
  } while (FindNextFileW(found.handle, &record));
  // A listing cut short by an error is a failed search, not a short folder.
  return GetLastError() == ERROR_NO_MORE_FILES;
}

folder_entry entry_of(const std::u16string& name, bool is_folder) {
  std::string utf8 = utf16_to_utf8(name.data(), name.size());
  bool usable = names_a_file_of_folder(utf8.c_str());
  return folder_entry{std::move(utf8), is_folder, usable};
}

}  // namespace

bool find_entries(const folder_handle& folder, const char* name_pattern,
                  std::vector<folder_entry>* entries) {
  entries->clear();
  // The folder is listed whole and each long name is matched here: the
  // system's own match also takes a name whose short alias matches
  // (TAKE~1.WAV for take.wavx), and wine's differs from Windows'.
  std::u16string pattern;
  if (!utf8_to_utf16(name_pattern, strlen(name_pattern), &pattern)) return false;
  bool listed = list_folder(folder, [&](const std::u16string& name, bool is_folder) {
    if (windows_wildcard_match(pattern.data(), pattern.size(), name.data(), name.size(),
                               same_letter_by_system)) {
      entries->push_back(entry_of(name, is_folder));
    }
  });
  if (!listed) return false;
  std::sort(entries->begin(), entries->end(),
            [](const folder_entry& a, const folder_entry& b) { return a.name < b.name; });
  return !entries->empty();
}

// Each pattern is listed anew here: a name is looked at whatever it is.
bool may_be_listed(const folder_handle&, const char*) { return true; }

bool list_entries_now(const folder_handle& folder, const std::function<bool(const char* name)>& wanted,
                      std::vector<folder_entry>* entries) {
  entries->clear();
  return list_folder(folder, [&](const std::u16string& name, bool is_folder) {
    if (name == u"." || name == u"..") return;
    folder_entry entry = entry_of(name, is_folder);
    if (wanted(entry.name.c_str())) entries->push_back(std::move(entry));
  });
}
