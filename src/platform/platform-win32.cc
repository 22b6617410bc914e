#include "platform/platform.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>
#include <map>

#include "platform/console.h"
#include "platform/match.h"
#include "platform/temp_name.h"
#include "platform/utf.h"

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "a wide character is one UTF-16 unit");

// Names are UTF-8 inside and UTF-16 for the system: every file operation
// converts here and calls the wide function, so that no name passes through
// the ANSI code page and its best-fit look-alikes. Returns false for bytes
// that are no such UTF-8; such a name is never guessed at.
bool to_wide(const char* name, std::wstring* wide) {
  std::u16string units;
  bool converted = utf8_to_utf16(name, strlen(name), &units);
  wide->assign(units.begin(), units.end());
  return converted;
}

std::u16string units_of(const wchar_t* wide) { return std::u16string(wide, wide + wcslen(wide)); }

// Letters compared as the file system compares names: ordinally, by the
// system's upper-case table.
bool same_letter_by_system(char16_t a, char16_t b) {
  wchar_t x = a, y = b;
  return CompareStringOrdinal(&x, 1, &y, 1, TRUE) == CSTR_EQUAL;
}

// Room for the longest path the system takes, in its "\\?\" form, with the
// NUL: a folder deeper than MAX_PATH works as any other.
const size_t max_wide_path = 32768;

// The console control handler runs on a thread of its own. The lock keeps it
// from acting while the main thread creates, renames or removes a temporary
// file; once it holds the lock it ends the process and never gives it back.
SRWLOCK temp_lock = SRWLOCK_INIT;  // needs no set-up
wchar_t active_temp[max_wide_path];
bool temp_active = false;

// The main thread's path of the file at hand. Static, for a long path is too
// much for a small stack, and so that putting a MEL file in place allocates
// nothing while its temporary file is there.
wchar_t file_path[max_wide_path];

BOOL WINAPI on_console_control(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      AcquireSRWLockExclusive(&temp_lock);
      // The file is open with FILE_SHARE_DELETE: it goes with the process.
      if (temp_active) DeleteFileW(active_temp);
      ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  }
  return FALSE;
}

// Closes a search on every way out, a lack of memory in the listing among them.
struct find_handle {
  HANDLE handle;
  ~find_handle() {
    if (handle != INVALID_HANDLE_VALUE) FindClose(handle);
  }
};

HANDLE handle_of(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

intptr_t value_of(HANDLE handle) { return reinterpret_cast<intptr_t>(handle); }

file_identity identity_from(const BY_HANDLE_FILE_INFORMATION& info) {
  file_identity id;
  id.volume = info.dwVolumeSerialNumber;
  id.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return id;
}

int64_t filetime_value(const FILETIME& t) {
  return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

// Size and last-write time, from the handle: what a writer changes.
file_state state_from(const BY_HANDLE_FILE_INFORMATION& info) {
  file_state state;
  state.identity = identity_from(info);
  state.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  state.modified = filetime_value(info.ftLastWriteTime);
  state.changed = 0;
  return state;
}

bool write_console(HANDLE console, const wchar_t* text, size_t size) {
  while (size > 0) {
    DWORD written = 0;
    if (!WriteConsoleW(console, text, static_cast<DWORD>(size), &written, nullptr) || written == 0) {
      return false;
    }
    text += written;
    size -= written;
  }
  return true;
}

// Writes the bytes of one character (one unit, or a surrogate pair) in the
// code page into `bytes` (room for 8) and returns their count, or writes '?'
// when the code page has no exact form of it. A best-fit look-alike (a '/'
// for a fullwidth solidus, an 'a' for an alpha) is never printed: the bytes
// must convert back into the very same character.
size_t exact_bytes(UINT code_page, const char16_t* units, size_t count, char* bytes) {
  wchar_t wide[2] = {static_cast<wchar_t>(units[0]),
                     static_cast<wchar_t>(count == 2 ? units[1] : 0)};
  int size = static_cast<int>(count);
  BOOL used_default = FALSE;
  // UTF-8 takes neither the flag nor the default character.
  bool utf8 = code_page == CP_UTF8;
  int length = WideCharToMultiByte(code_page, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, wide, size, bytes, 8,
                                   nullptr, utf8 ? nullptr : &used_default);
  wchar_t back[4];
  int back_length = (length > 0 && !used_default)
                        ? MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes, length, back, 4)
                        : 0;
  if (back_length == size && wmemcmp(back, wide, count) == 0) return static_cast<size_t>(length);
  bytes[0] = '?';
  return 1;
}

// Whether standard output is a console, asked once: it stays what it was.
bool output_is_console(HANDLE out) {
  static int console = -1;
  DWORD mode;
  if (console < 0) {
    console = (out != nullptr && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode)) ? 1 : 0;
  }
  return console == 1;
}

// Appends `text` in UTF-16 to `wide` (room for `capacity` units) at *used,
// with a NUL after it, and allocates nothing. Returns false when the text is
// no UTF-8 of ours or doesn't fit.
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

// Whether `name` can be a file of the folder it was listed in. A Windows
// name never holds a separator or a drive's colon, but a disk written by
// another system can: joined to its folder's path, such a name would reach
// another folder's file, or another drive's.
bool names_a_file_of_folder(const char* name) {
  if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return strpbrk(name, "\\/:") == nullptr;
}

// Writes the path of `name` in `folder` into `path` (room for max_wide_path
// units): the folder's "\\?\" path and the name just as the listing gave
// it. In that form the system takes the name as it stands: it drops no
// trailing dot or space, so a.wav. is never a.wav, and reaches no device, so
// AUX.WAV is a file. Returns false for a name that no file of the folder can
// have, or a path that doesn't fit.
bool path_in_folder(const folder_handle& folder, const char* name, wchar_t* path) {
  size_t used = 0;
  return handle_of(folder.handle) != INVALID_HANDLE_VALUE && names_a_file_of_folder(name) &&
         append_wide(folder.path.c_str(), path, max_wide_path, &used) &&
         append_wide(name, path, max_wide_path, &used);
}

bool names_nothing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The "\\?\" form of a full path: the system takes a path in that form
// without rewriting it and without the MAX_PATH limit.
std::wstring long_form(const std::wstring& full) {
  if (full.compare(0, 4, L"\\\\?\\") == 0) return full;
  if (full.compare(0, 4, L"\\\\.\\") == 0) return L"\\\\?\\" + full.substr(4);
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Given to every open of a name that follows a link: a link that leads to a
// named pipe lets its server know who korven's user is, never act as them.
const DWORD no_impersonation = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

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

// Opens `path` for no access, a link there followed, to learn which file
// it names. Returns 1 and fills `id`, 0 when it names nothing, or -1.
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

// Handles on the folders above a held one, closed together.
struct held_handles {
  std::vector<HANDLE> handles;
  held_handles() = default;
  held_handles(const held_handles&) = delete;
  held_handles& operator=(const held_handles&) = delete;
  ~held_handles() {
    for (HANDLE handle : handles) CloseHandle(handle);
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

// Room for a rename's request with the longest path, zeroed: static, so
// that putting a MEL file in place allocates nothing.
union {
  FILE_RENAME_INFO info;
  char room[sizeof(FILE_RENAME_INFO) + max_wide_path * sizeof(wchar_t)];
} rename_request;

// Gives the file behind `file` the full path `path`, replacing a file of
// that name only when `replace` is true. Returns 0, or the system's error:
// ERROR_ALREADY_EXISTS when the name is taken and not to be replaced.
DWORD rename_to(HANDLE file, const wchar_t* path, bool replace) {
  size_t length = wcslen(path);
  FILE_RENAME_INFO& info = rename_request.info;
  info.ReplaceIfExists = replace ? TRUE : FALSE;
  info.RootDirectory = nullptr;
  info.FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
  wmemcpy(info.FileName, path, length + 1);
  DWORD size = static_cast<DWORD>(sizeof info + length * sizeof(wchar_t));
  return SetFileInformationByHandle(file, FileRenameInfo, &info, size) ? 0 : GetLastError();
}

// Renames the temporary file, whose handle is `mover`, to file_path, under
// the lock that keeps the interrupt's cleanup from removing the file while
// its name changes. Returns 0, or the system's error.
DWORD rename_temporary(HANDLE mover, bool replace) {
  AcquireSRWLockExclusive(&temp_lock);
  DWORD error = temp_active ? rename_to(mover, file_path, replace) : ERROR_FILE_NOT_FOUND;
  if (error == 0) temp_active = false;
  ReleaseSRWLockExclusive(&temp_lock);
  return error;
}

}  // namespace

const name_rules& platform_name_rules() { return windows_name_rules_without_dbcs; }

void platform_init() {
  SetConsoleCtrlHandler(on_console_control, TRUE);
}

std::vector<std::string> program_arguments(int, char**) {
  std::vector<std::string> arguments;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // Only a lack of memory fails here; the program's name alone then shows
  // the usage text, and touches no file.
  if (!wide) return std::vector<std::string>(1);
  for (int i = 0; i < count; ++i) {
    std::u16string units = units_of(wide[i]);
    arguments.push_back(utf16_to_utf8(units.data(), units.size()));
  }
  LocalFree(wide);
  return arguments;
}

// What is on its way to the console: a line goes out in one call when it is
// flushed, as the C library's buffer does for redirected output.
wchar_t console_pending[1024];
size_t console_used = 0;

bool write_standard_output(const char* text, size_t size) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  bool console = output_is_console(out);
  UINT code_page = console ? 0 : GetACP();
  for (size_t i = 0; i < size;) {
    if (!console && static_cast<unsigned char>(text[i]) < 0x80) {
      // ASCII is the same byte in every ANSI code page; line ends are made
      // by the C library's text mode, as they always were.
      size_t run = 1;
      while (i + run < size && static_cast<unsigned char>(text[i + run]) < 0x80) ++run;
      if (fwrite(text + i, 1, run, stdout) != run) return false;
      i += run;
      continue;
    }
    char16_t units[2];
    size_t count;
    // Stray bytes come out as U+FFFD, and so as '?' in a code page.
    i += next_utf16_units(text + i, size - i, units, &count, nullptr);
    if (console) {
      if (console_used + 3 > sizeof console_pending / sizeof *console_pending) {
        bool written = write_console(out, console_pending, console_used);
        console_used = 0;
        if (!written) return false;
      }
      if (units[0] == u'\n') console_pending[console_used++] = L'\r';
      for (size_t k = 0; k < count; ++k) {
        console_pending[console_used++] = static_cast<wchar_t>(units[k]);
      }
    } else {
      char bytes[8];
      size_t length = exact_bytes(code_page, units, count, bytes);
      if (fwrite(bytes, 1, length, stdout) != length) return false;
    }
  }
  return true;
}

bool output_is_terminal() { return output_is_console(GetStdHandle(STD_OUTPUT_HANDLE)); }

bool flush_standard_output() {
  if (console_used > 0) {
    bool written = write_console(GetStdHandle(STD_OUTPUT_HANDLE), console_pending, console_used);
    console_used = 0;
    if (!written) return false;
  }
  return fflush(stdout) != EOF;
}

int open_folder(const char* folder, folder_handle* opened) {
  opened->handle = value_of(INVALID_HANDLE_VALUE);
  opened->path.clear();
  std::wstring typed;
  if (!to_wide(folder, &typed)) return -1;
  // The system resolves the folder as typed: against the working directory,
  // or a drive's own for C:x.
  if (typed.empty()) typed = L".";
  DWORD size = GetFullPathNameW(typed.c_str(), 0, nullptr, nullptr);
  if (size == 0 || size > max_wide_path) return -1;
  std::wstring full(size, L'\0');
  DWORD length = GetFullPathNameW(typed.c_str(), size, &full[0], nullptr);
  if (length == 0 || length >= size) return -1;
  full.resize(length);
  // Held without delete sharing for the whole batch: no program can rename
  // or remove the folder meanwhile. Asking for listing access makes the
  // sharing count; read and write sharing leave the folder's files to
  // others as before.
  std::wstring typed_path = long_form(full);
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
  file_identity reached;
  if (!GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      !final_path_of(handle, typed_path, &path) || !hold_folders_above(path, &above) ||
      identity_at(path.c_str(), &reached) != 1 || !same_file(reached, identity_from(info))) {
    CloseHandle(handle);
    return -1;
  }
  if (path.back() != L'\\') path += L'\\';
  opened->handle = value_of(handle);
  opened->identity = identity_from(info);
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

bool find_entries(const folder_handle& folder, const char* name_pattern,
                  std::vector<folder_entry>* entries) {
  entries->clear();
  // The folder is listed whole and each long name is matched here: the
  // system's own match also takes a name whose short alias matches
  // (TAKE~1.WAV for take.wavx), and wine's differs from Windows'.
  std::wstring search;
  std::u16string pattern;
  if (handle_of(folder.handle) == INVALID_HANDLE_VALUE || !to_wide(folder.path.c_str(), &search) ||
      !utf8_to_utf16(name_pattern, strlen(name_pattern), &pattern)) {
    return false;
  }
  search += L'*';
  WIN32_FIND_DATAW record;
  // The basic record leaves out the short alias.
  find_handle found{FindFirstFileExW(search.c_str(), FindExInfoBasic, &record, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH)};
  if (found.handle == INVALID_HANDLE_VALUE) return false;
  do {
    std::u16string name = units_of(record.cFileName);
    if (windows_wildcard_match(pattern.data(), pattern.size(), name.data(), name.size(),
                               same_letter_by_system)) {
      bool is_folder = (record.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      std::string utf8 = utf16_to_utf8(name.data(), name.size());
      bool usable = names_a_file_of_folder(utf8.c_str());
      entries->push_back(folder_entry{std::move(utf8), is_folder, usable});
    }
  } while (FindNextFileW(found.handle, &record));
  // A listing cut short by an error is a failed search, not a short folder.
  if (GetLastError() != ERROR_NO_MORE_FILES) return false;
  std::sort(entries->begin(), entries->end(),
            [](const folder_entry& a, const folder_entry& b) { return a.name < b.name; });
  return !entries->empty();
}

int identity_of(const folder_handle& folder, const char* name, file_identity* id) {
  if (!path_in_folder(folder, name, file_path)) return -1;
  return identity_at(file_path, id);
}

int open_input(const folder_handle& folder, const char* name, input_file* in, file_state* state) {
  if (!path_in_folder(folder, name, file_path)) return -1;
  HANDLE file = CreateFileW(file_path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | no_impersonation, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  BY_HANDLE_FILE_INFORMATION info;
  // Only files on a disk: not a pipe, a console or a device such as NUL, a
  // link may lead to.
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(file);
    return -1;
  }
  in->handle = value_of(file);
  *state = state_from(info);
  return 0;
}

long read_input(input_file* in, void* buffer, unsigned size) {
  DWORD got = 0;
  if (!ReadFile(handle_of(in->handle), buffer, size, &got, nullptr)) {
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return static_cast<long>(got);
}

int seek_input(input_file* in, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return -1;
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(handle_of(in->handle), position, nullptr, FILE_BEGIN) ? 0 : -1;
}

int state_of_input(input_file* in, file_state* state) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle_of(in->handle), &info)) return -1;
  *state = state_from(info);
  return 0;
}

void close_input(input_file* in) { CloseHandle(handle_of(in->handle)); }

// Windows sets no small limit on a process's handles.
size_t folders_to_hold() { return 64; }

int create_output(const folder_handle& folder, input_file*, output_file* out) {
  static unsigned serial = 0;
  out->open = false;
  out->folder = &folder;
  out->temp_name.clear();
  // A new file takes its folder's access rules, as the WAV file beside it
  // did: there is no owner of its own to give it.
  out->owner_matches = true;
  out->flush_failed = false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char buffer[64];
    if (!make_temporary_name(buffer, sizeof buffer, GetCurrentProcessId(), serial++)) return -1;
    std::string name(buffer);  // allocated before the file is there
    if (!path_in_folder(folder, name.c_str(), file_path)) return -1;

    AcquireSRWLockExclusive(&temp_lock);
    HANDLE file = CreateFileW(file_path, GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = GetLastError();
    if (file != INVALID_HANDLE_VALUE) {
      wmemcpy(active_temp, file_path, wcslen(file_path) + 1);
      temp_active = true;
    }
    ReleaseSRWLockExclusive(&temp_lock);

    if (file != INVALID_HANDLE_VALUE) {
      out->handle = value_of(file);
      out->open = true;
      out->temp_name.swap(name);
      BY_HANDLE_FILE_INFORMATION info;
      if (!GetFileInformationByHandle(file, &info)) {
        discard_output(out);
        return -1;
      }
      out->identity = identity_from(info);
      return 0;
    }
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return -1;
  }
  return -1;
}

int write_output(output_file* out, const void* buffer, size_t size) {
  const char* p = static_cast<const char*>(buffer);
  while (size > 0) {
    DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(handle_of(out->handle), p, chunk, &written, nullptr) || written == 0) return -1;
    p += written;
    size -= written;
  }
  return 0;
}

// The copy loop's ReadFile and WriteFile are what there is: no copy from
// one position to another of two files inside the system.
copy_result copy_in_kernel(input_file*, output_file*, uint64_t, uint64_t*) {
  return copy_unsupported;
}

void bound_in_kernel_copy(uint64_t) {}

commit_result commit_output(output_file* out, const char* final_name) {
  // The temporary file's path is in active_temp and the final one goes into
  // file_path: nothing is allocated while the file is there.
  if (!out->open || !path_in_folder(*out->folder, final_name, file_path)) {
    return commit_rename_failed;
  }
  HANDLE file = handle_of(out->handle);
  // The rename goes through a handle of the file's own that writes through,
  // as MOVEFILE_WRITE_THROUGH did: the new name is on the disk when it
  // returns. It shares writing with the handle the file was written by.
  HANDLE mover = ReOpenFile(file, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            FILE_FLAG_WRITE_THROUGH);
  if (mover == INVALID_HANDLE_VALUE) return commit_rename_failed;
  // A first conversion has nothing to lose and needs no flush: the name
  // is taken only while it names nothing, in the same step. A MEL file that
  // replaces another, there before or put there since, is on the disk
  // before the rename, so that the name holds the old file or the whole new
  // one whatever happens to the power.
  DWORD error = rename_temporary(mover, false);
  bool flushed = true;
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
    flushed = FlushFileBuffers(file) != 0;
    if (flushed) error = rename_temporary(mover, true);
  }
  CloseHandle(mover);
  out->open = false;
  // Closing reports no error of the data on Windows; should it fail all
  // the same, the MEL file is kept under its name, and so is its WAV file.
  bool closed = CloseHandle(file) != 0;
  if (!flushed) return commit_write_failed;
  if (error != 0) return closed ? commit_rename_failed : commit_write_failed;
  out->temp_name.clear();
  if (!closed) return commit_write_failed;
  // FAT numbers a file by where its folder entry lies, and a longer name can
  // move the entry: the identity is the final name's. Should it fail, the
  // one taken at creation stays, and -R then keeps the WAV file.
  file_identity id;
  if (identity_of(*out->folder, final_name, &id) == 1) out->identity = id;
  return commit_done;
}

void discard_output(output_file* out) {
  if (!out->temp_name.empty()) {
    AcquireSRWLockExclusive(&temp_lock);
    // An open file is shared for deletion: it goes when it is closed.
    if (temp_active && !DeleteFileW(active_temp)) {
      // A program holding it without delete sharing, or a folder that lets
      // files be made but not removed: its bytes at least are given back.
      if (out->open) {
        FILE_END_OF_FILE_INFO end;
        end.EndOfFile.QuadPart = 0;
        SetFileInformationByHandle(handle_of(out->handle), FileEndOfFileInfo, &end, sizeof end);
      } else {
        HANDLE again = CreateFileW(active_temp, GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
      }
    }
    temp_active = false;
    ReleaseSRWLockExclusive(&temp_lock);
    out->temp_name.clear();
  }
  if (out->open) CloseHandle(handle_of(out->handle));
  out->open = false;
}

int make_durable(const folder_handle& folder, const std::vector<written_file>& files) {
  // The data is flushed here; the renames wrote through.
  // FlushFileBuffers needs a handle that may write.
  for (const written_file& written : files) {
    if (!path_in_folder(folder, written.name.c_str(), file_path)) return -1;
    HANDLE file = CreateFileW(file_path, GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | no_impersonation, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      // Gone since: its WAV file is kept by the check of its MEL file.
      if (names_nothing(error)) continue;
      if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) return -1;
      // A reader that shares no writing, or a file korven may not write: a
      // file put under the name since is passed over as a gone one is. The
      // one written can't be flushed, and fails the group.
      file_identity id;
      int found = identity_of(folder, written.name.c_str(), &id);
      if (found == 0 || (found == 1 && !same_file(id, written.identity))) continue;
      return -1;
    }
    // A name that now refers to another file is passed over.
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) {
      CloseHandle(file);
      return -1;
    }
    bool ours = same_file(identity_from(info), written.identity);
    BOOL flushed = !ours || FlushFileBuffers(file);
    BOOL closed = CloseHandle(file);
    if (!flushed || !closed) return -1;
  }
  return 0;
}

delete_outcome delete_unchanged(const folder_handle& folder, const char* name,
                                const file_state& state, file_state* after) {
  // Taking one name from a file changes neither its size nor its last
  // write: its other names, if any, show it as it was.
  *after = state;
  if (!path_in_folder(folder, name, file_path)) return wav_not_deleted;
  // Sharing read only: the handle can't be had while another program holds
  // the file for writing or without delete sharing, and no writer can open
  // it while the handle is held.
  HANDLE file = CreateFileW(file_path, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (names_nothing(error)) return wav_gone;
    if (error != ERROR_SHARING_VIOLATION) return wav_not_deleted;
    // Which of the two refused: a handle that shares writing too is let in
    // by a writer that shares deletion, and by nothing that refuses it (a
    // player, or a writer that does).
    HANDLE probe = CreateFileW(file_path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return wav_in_use;
    CloseHandle(probe);
    return wav_busy;
  }
  delete_outcome outcome = wav_deleted;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) {
    outcome = wav_not_deleted;
  } else if (!same_state(state_from(info), state)) {
    outcome = wav_changed;
  } else {
    // A read-only file refuses.
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition)) {
      outcome = wav_not_deleted;
    }
  }
  CloseHandle(file);
  return outcome;
}

void pause_for_key() {
  // The command interpreter's own "pause", started from the system folder by
  // its full name: neither COMSPEC nor the search path can change what runs.
  wchar_t cmd[MAX_PATH];
  UINT length = GetSystemDirectoryW(cmd, MAX_PATH);
  if (length == 0 || length + sizeof "\\cmd.exe" > MAX_PATH) return;
  wcscat(cmd, L"\\cmd.exe");
  wchar_t command_line[] = L"cmd.exe /c pause";
  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!CreateProcessW(cmd, command_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
}
