// Folders: opening one by the path the system took to it and holding it and
// every folder above, and the path of a name in it and the one look at what
// that name holds: its identity and whether it is its file's long name.

#include <windows.h>

#include <string.h>
#include <wchar.h>

#include <map>

#include "platform/platform.h"
#include "platform/utf.h"
#include "platform/win32/win32.h"
#include "platform/windows_rules.h"

namespace {

// The main thread's path of the name at hand.
wchar_t name_path[max_wide_path];

// The "\\?\" form of a full path: the system takes a path in that form
// without rewriting it and without the MAX_PATH limit.
std::wstring long_form(const std::wstring& full) {
  if (full.compare(0, 4, L"\\\\.\\") == 0) return L"\\\\?\\" + full.substr(4);
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// The "\\?\" path of the folder `typed`. The system resolves a folder as
// typed, against the working directory or a drive's own for C:x, and drops
// a trailing dot or space of each part as it does so; a folder typed in
// the "\\?\" form is taken exactly as it stands, for there `dup.` is not
// `dup`. Returns false when the path can't be had.
bool full_path_of(std::wstring typed, std::wstring* path) {
  if (typed.compare(0, 4, L"\\\\?\\") == 0) {
    *path = typed;
    return true;
  }
  if (typed.empty()) typed = L".";
  DWORD size = GetFullPathNameW(typed.c_str(), 0, nullptr, nullptr);
  if (size == 0 || size > max_wide_path) return false;
  std::wstring full(size, L'\0');
  DWORD length = GetFullPathNameW(typed.c_str(), size, &full[0], nullptr);
  if (length == 0 || length >= size) return false;
  full.resize(length);
  *path = long_form(full);
  return true;
}

// Where the volume's root ends in a "\\?\" path, its separator included:
// after X:\, after UNC\server\share\, or after Volume{...}\. The path's
// length when it is a root.
size_t root_length(const std::wstring& path) {
  int parts = path.compare(4, 4, L"UNC\\") == 0 ? 3 : 1;
  size_t end = 4;
  for (int i = 0; i < parts; ++i) {
    end = path.find(L'\\', end);
    if (end == std::wstring::npos) return path.size();
    ++end;
  }
  return end;
}

// The path the system took to the file behind `handle`: every junction,
// link and substituted drive on the way followed once, in the "\\?\" form
// of a drive's path or a share's (\\?\UNC\), or else of the volume's own
// name. Returns false when the system can give neither.
bool system_final_path(HANDLE handle, std::wstring* path) {
  for (DWORD kind : {VOLUME_NAME_DOS, VOLUME_NAME_GUID}) {
    DWORD size = GetFinalPathNameByHandleW(handle, nullptr, 0, kind);
    if (size == 0 || size > max_wide_path) continue;
    path->assign(size, L'\0');
    DWORD length = GetFinalPathNameByHandleW(handle, &(*path)[0], size, kind);
    if (length == 0 || length >= size) continue;
    path->resize(length);
    if (path->compare(0, 4, L"\\\\?\\") == 0) return true;
  }
  return false;
}

// The name of the file behind `handle` from the root of its volume, as the
// system reached it, with the separator it begins with: that alone for the
// root itself.
bool name_on_volume(HANDLE handle, std::wstring* name) {
  std::vector<DWORD> buffer((sizeof(FILE_NAME_INFO) + max_wide_path * sizeof(wchar_t)) / sizeof(DWORD));
  FILE_NAME_INFO* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
  if (!GetFileInformationByHandleEx(handle, FileNameInfo, info,
                                    static_cast<DWORD>(buffer.size() * sizeof(DWORD)))) {
    return false;
  }
  name->assign(info->FileName, info->FileNameLength / sizeof(wchar_t));
  return !name->empty() && (*name)[0] == L'\\';
}

// The final path of the folder behind `handle`, opened by the "\\?\" path
// `typed`. wine gives no final path longer than MAX_PATH: the folder's
// name on its volume is then joined to the final path of the volume's root,
// found from the root of `typed`, as the system reached it. The open that
// takes this path checks that it leads to the folder.
bool final_path_of(HANDLE handle, const std::wstring& typed, std::wstring* path) {
  if (system_final_path(handle, path)) return true;
  HANDLE root = CreateFileW(typed.substr(0, root_length(typed)).c_str(), 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (root == INVALID_HANDLE_VALUE) return false;
  std::wstring name;
  std::wstring root_name;
  std::wstring root_path;
  bool named = name_on_volume(handle, &name) && name_on_volume(root, &root_name) &&
               system_final_path(root, &root_path) && root_path.size() >= root_name.size();
  CloseHandle(root);
  if (!named) return false;
  // The root's own name ends its final path: a lone separator for a drive's
  // root, a folder's name for a substituted drive's.
  size_t start = root_path.size() - root_name.size();
  int size = static_cast<int>(root_name.size());
  if (CompareStringOrdinal(root_path.c_str() + start, size, root_name.c_str(), size, TRUE) !=
      CSTR_EQUAL) {
    return false;
  }
  *path = root_path.substr(0, start) + name;
  return true;
}

// Whether the volume of the folder behind `handle` journals its folders,
// by its file system's name. False where the name can't be had.
bool volume_journals_folders(HANDLE handle) {
  wchar_t name[MAX_PATH + 1];
  if (!GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH + 1)) {
    return false;
  }
  std::u16string units(name, name + wcslen(name));
  return volume_renames_in_one_step(utf16_to_utf8(units.data(), units.size()).c_str());
}

// Handles on the folders above a held one, closed together.
struct held_handles {
  std::vector<HANDLE> handles;
  held_handles() = default;
  held_handles(const held_handles&) = delete;
  held_handles& operator=(const held_handles&) = delete;
  ~held_handles() { close(); }
  void close() {
    for (HANDLE handle : handles) CloseHandle(handle);
    handles.clear();
  }
};

// The folders above each held folder, by the held folder's handle: they
// are held as long as it is.
std::map<intptr_t, held_handles> folders_above;

// Holds every folder above the one at `path` (a final path, without the
// final separator), up to the volume's root, which no program can rename.
// A handle that doesn't share deletion keeps a folder from being renamed,
// removed or replaced: with them all held, no part of the path can come to
// name another folder. A mount point on the way is held itself, not the
// volume it leads to, so that its name is what stays. Listing access makes
// the sharing count; a folder its user may pass through but not list is
// held with that right. Returns false when one of them can't be held.
bool hold_folders_above(const std::wstring& path, held_handles* held) {
  const DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  for (size_t end = path.find(L'\\', root_length(path)); end != std::wstring::npos;
       end = path.find(L'\\', end + 1)) {
    std::wstring above = path.substr(0, end);
    HANDLE handle = CreateFileW(above.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, sharing,
                                nullptr, OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
      handle = CreateFileW(above.c_str(), FILE_TRAVERSE | FILE_READ_ATTRIBUTES, sharing, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    }
    if (handle == INVALID_HANDLE_VALUE) return false;
    held->handles.push_back(handle);
  }
  return true;
}

// Holds every folder above `path` and checks that, held so, the path leads
// to the folder `folder`: one renamed in between fails.
bool hold_path(const std::wstring& path, const file_identity& folder, held_handles* above) {
  file_identity reached;
  return hold_folders_above(path, above) && identity_at(path.c_str(), &reached) == 1 &&
         same_file(reached, folder);
}

}  // namespace

bool append_wide(const char* text, wchar_t* wide, size_t capacity, size_t* used) {
  size_t size = strlen(text);
  bool well_formed = true;
  for (size_t i = 0; i < size;) {
    char16_t units[2];
    size_t count;
    i += next_utf16_units(text + i, size - i, units, &count, &well_formed);
    if (*used + count >= capacity) return false;
    for (size_t k = 0; k < count; ++k) wide[(*used)++] = static_cast<wchar_t>(units[k]);
  }
  wide[*used] = L'\0';
  return well_formed;
}

bool names_a_file_of_folder(const char* name) {
  if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return strpbrk(name, "\\/:") == nullptr;
}

bool path_in_folder(const folder_handle& folder, const char* name, wchar_t* path) {
  size_t used = 0;
  return handle_of(folder.handle) != INVALID_HANDLE_VALUE && names_a_file_of_folder(name) &&
         append_wide(folder.path.c_str(), path, max_wide_path, &used) &&
         append_wide(name, path, max_wide_path, &used);
}

int identity_at(const wchar_t* path, file_identity* id) {
  // No access asked for: only the attributes are read. Folders need the
  // backup flag to be opened at all.
  HANDLE file = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | no_impersonation, nullptr);
  if (file == INVALID_HANDLE_VALUE) return names_nothing(GetLastError()) ? 0 : -1;
  BY_HANDLE_FILE_INFORMATION info;
  BOOL got = GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  if (!got) return -1;
  *id = identity_from(info);
  return 1;
}

int open_folder(const char* folder, folder_handle* opened) {
  opened->handle = value_of(INVALID_HANDLE_VALUE);
  opened->path.clear();
  std::wstring typed;
  if (!to_wide(folder, &typed)) return -1;
  std::wstring typed_path;
  if (!full_path_of(typed, &typed_path)) return -1;
  // Held without delete sharing for the whole batch: no program can rename
  // or remove the folder meanwhile. Asking for listing access makes the
  // sharing count; read and write sharing leave the folder's files to
  // others as before.
  HANDLE handle = CreateFileW(typed_path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  // Its files are reached by the path the system took to it, with every
  // folder above held too: a junction on the way is followed once, here,
  // and nothing on the way can be renamed or replaced until the folder is
  // closed. Opened again once they are held, the path must lead to this
  // folder: one renamed in between fails the open.
  BY_HANDLE_FILE_INFORMATION info;
  std::wstring path;
  held_handles above;
  bool held = GetFileInformationByHandle(handle, &info) &&
              (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
              final_path_of(handle, typed_path, &path) && hold_path(path, identity_from(info), &above);
  if (!held && typed.compare(0, 4, L"\\\\?\\") == 0) {
    // wine's final path drops a trailing dot of a folder's name, and so
    // leads elsewhere: a folder typed in the "\\?\" form is then reached
    // by its path as typed, held the same way.
    path = typed_path;
    while (path.size() > root_length(path) && path.back() == L'\\') path.pop_back();
    above.close();
    held = hold_path(path, identity_from(info), &above);
  }
  if (!held) {
    CloseHandle(handle);
    return -1;
  }
  if (path.back() != L'\\') path += L'\\';
  opened->handle = value_of(handle);
  opened->identity = identity_from(info);
  opened->file_system = volume_journals_folders(handle) ? journals_folders : 0;
  std::u16string units(path.begin(), path.end());
  opened->path = utf16_to_utf8(units.data(), units.size());
  folders_above[opened->handle].handles.swap(above.handles);
  return 0;
}

void close_folder(folder_handle* folder) {
  if (handle_of(folder->handle) != INVALID_HANDLE_VALUE) {
    folders_above.erase(folder->handle);
    CloseHandle(handle_of(folder->handle));
  }
  folder->handle = value_of(INVALID_HANDLE_VALUE);
}

namespace {

// The long name of a file as its folder holds it, and the name asked,
// read without allocating.
union {
  FILE_NAME_INFO info;
  char room[sizeof(FILE_NAME_INFO) + max_wide_path * sizeof(wchar_t)];
} name_info;
wchar_t wanted_name[max_wide_path];

// Whether the last part of the `length` units at `full` is `wanted`
// (`size` units), compared as the file system compares names: ordinally,
// by the system's upper-case table; with `trimmed`, both without their
// trailing dots and spaces.
bool last_part_is(const wchar_t* full, size_t length, const wchar_t* wanted, size_t size, bool trimmed) {
  size_t start = length;
  while (start > 0 && full[start - 1] != L'\\') --start;
  auto trim = [](const wchar_t* text, size_t* units) {
    while (*units > 0 && (text[*units - 1] == L'.' || text[*units - 1] == L' ')) --*units;
  };
  length -= start;
  if (trimmed) {
    trim(full + start, &length);
    trim(wanted, &size);
  }
  return CompareStringOrdinal(full + start, static_cast<int>(length), wanted, static_cast<int>(size), TRUE) ==
         CSTR_EQUAL;
}

// Whether the file behind `file`, opened by `path`, has the long name
// `name` in its folder. The system's normalized name tells, where it is
// given. Where it is refused (wine always, and file systems of Windows
// that don't support it), the name the handle was opened by is the path
// as asked on Windows, alias included, but the file's own on wine (there
// without its trailing dots and spaces): that must be `name`, and so must
// the long name that a search for that exact name finds, which is an
// entry's long name even where the search matched its alias. A name of no
// short alias's form is no alias. Returns 1 when it has, 0 when it hasn't, -1 when that can't
// be told.
int long_name_is(HANDLE file, const wchar_t* path, const char* name) {
  size_t used = 0;
  if (!append_wide(name, wanted_name, max_wide_path, &used)) return -1;
  const FILE_NAME_INFO& info = name_info.info;
  if (GetFileInformationByHandleEx(file, FileNormalizedNameInfo, &name_info, sizeof name_info)) {
    return last_part_is(info.FileName, info.FileNameLength / sizeof(wchar_t), wanted_name, used, false) ? 1 : 0;
  }
  if (!GetFileInformationByHandleEx(file, FileNameInfo, &name_info, sizeof name_info)) return -1;
  if (!last_part_is(info.FileName, info.FileNameLength / sizeof(wchar_t), wanted_name, used, true)) return 0;
  if (!may_be_short_name(name)) return 1;
  WIN32_FIND_DATAW record;
  HANDLE search = FindFirstFileExW(path, FindExInfoBasic, &record, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return names_nothing(GetLastError()) ? 0 : -1;
  FindClose(search);
  return last_part_is(record.cFileName, wcslen(record.cFileName), wanted_name, used, false) ? 1 : 0;
}

}  // namespace

name_look look_at_name(const wchar_t* path, const char* name, DWORD access, DWORD sharing, DWORD flags,
                       HANDLE* file, BY_HANDLE_FILE_INFORMATION* info) {
  // Folders need the backup flag to be opened at all.
  *file = CreateFileW(path, access, sharing, nullptr, OPEN_EXISTING,
                      flags | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (*file == INVALID_HANDLE_VALUE) return names_nothing(GetLastError()) ? look_nothing : look_failed;
  int named = GetFileInformationByHandle(*file, info) ? long_name_is(*file, path, name) : -1;
  if (named == 1) return look_file;
  DWORD error = GetLastError();
  CloseHandle(*file);
  *file = INVALID_HANDLE_VALUE;
  SetLastError(error);
  return named == 0 ? look_alias : look_failed;
}

// A name that reaches a file only as its short 8.3 alias is no name of
// it: that file is another one's, and the name names nothing of its own.
int identity_of(const folder_handle& folder, const char* name, file_identity* id) {
  if (!path_in_folder(folder, name, name_path)) return -1;
  HANDLE file;
  BY_HANDLE_FILE_INFORMATION info;
  name_look look = look_at_name(name_path, name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0,
                                &file, &info);
  if (look != look_file) return look == look_failed ? -1 : 0;
  CloseHandle(file);
  *id = identity_from(info);
  return 1;
}

int target_identity_of(const folder_handle& folder, const char* name, file_identity* id) {
  if (!path_in_folder(folder, name, name_path)) return -1;
  // Held without delete sharing while a link is followed, so that the name
  // can't come to be another link's meanwhile.
  HANDLE file;
  BY_HANDLE_FILE_INFORMATION info;
  name_look look = look_at_name(name_path, name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, 0,
                                &file, &info);
  if (look != look_file) return look == look_failed ? -1 : 0;
  int found = 1;
  *id = identity_from(info);
  if (is_reparse_point(info)) found = identity_at(name_path, id);
  CloseHandle(file);
  return found;
}

// Windows sets no small limit on a process's handles.
size_t folders_to_hold() { return 64; }

