#ifndef KORVEN_PLATFORM_WIN32_WIN32_H_
#define KORVEN_PLATFORM_WIN32_WIN32_H_

// What the rooms of the Windows half share: handles, identities and states
// from a handle's information, the path of a name in a held folder, the one
// open of a file this run wrote, and the interrupt's record.

#include <windows.h>

#include <string.h>

#include <string>

#include "platform/platform.h"
#include "platform/utf.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "a wide character is one UTF-16 unit");

// Room for the longest path the system takes, in its "\\?\" form, with the
// NUL: a folder deeper than MAX_PATH works as any other. A room that needs a
// path keeps a buffer of this size of its own, static, for a long path is
// too much for a small stack, and so that putting a MEL file in place
// allocates nothing while its temporary file is there.
const size_t max_wide_path = 32768;

// Given to every open of a name that follows a link: a link that leads to a
// named pipe lets its server know who korven's user is, never act as them.
const DWORD no_impersonation = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

inline HANDLE handle_of(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

inline intptr_t value_of(HANDLE handle) { return reinterpret_cast<intptr_t>(handle); }

inline bool names_nothing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Names are UTF-8 inside and UTF-16 for the system: every file operation
// converts here and calls the wide function, so that no name passes through
// the ANSI code page and its best-fit look-alikes. Returns false for bytes
// that are no such UTF-8; such a name is never guessed at.
inline bool to_wide(const char* name, std::wstring* wide) {
  std::u16string units;
  bool converted = utf8_to_utf16(name, strlen(name), &units);
  wide->assign(units.begin(), units.end());
  return converted;
}

inline file_identity identity_from(const BY_HANDLE_FILE_INFORMATION& info) {
  file_identity id;
  id.volume = info.dwVolumeSerialNumber;
  id.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return id;
}

inline int64_t filetime_value(const FILETIME& t) {
  return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

// input.cc: fills `state` from the open `file`: its identity, size, last
// write and change times, what a writer changes (SetFileTime can set the
// last write back, but not the change time). `info`, when given, gets the
// file's information too; with `info_read`, it already holds what was read
// of `file` just before. Returns false on an error.
bool state_of(HANDLE file, file_state* state, BY_HANDLE_FILE_INFORMATION* info = nullptr, bool info_read = false);

// folder.cc: appends `text` in UTF-16 to `wide` (room for `capacity`
// units) at *used, with a NUL after it, and allocates nothing. Returns false
// when the text is no UTF-8 of ours or doesn't fit.
bool append_wide(const char* text, wchar_t* wide, size_t capacity, size_t* used);

// folder.cc: whether `name` can be a file of the folder it was listed in.
// A Windows name never holds a separator or a drive's colon, but a disk
// written by another system can: joined to its folder's path, such a name
// would reach another folder's file, or another drive's.
bool names_a_file_of_folder(const char* name);

// folder.cc: writes the path of `name` in `folder` into `path` (room for
// max_wide_path units): the folder's "\\?\" path and the name just as the
// listing gave it. In that form the system takes the name as it stands: it
// drops no trailing dot or space, so a.wav. is never a.wav, and reaches no
// device, so AUX.WAV is a file. Returns false for a name that no file of
// the folder can have, or a path that doesn't fit.
bool path_in_folder(const folder_handle& folder, const char* name, wchar_t* path);

// folder.cc: opens `path` for no access, a link there followed, to learn
// which file it names. Returns 1 and fills `id`, 0 when it names nothing,
// or -1.
int identity_at(const wchar_t* path, file_identity* id);

// What a name of a held folder holds, seen in one look at the name itself.
enum name_look {
  look_failed = -1,   // it can't be told; GetLastError says why (a sharing
                      // violation, say)
  look_nothing = 0,   // no file has the name
  look_file = 1,      // the name is the long name of the file opened
  look_alias = 2,     // the name reaches a file only as its short 8.3 alias
                      // (on FAT always, on NTFS where aliases are made:
                      // INTE~H0W.MEL may be interview-with-bob.mel), and so
                      // is that file's name for nothing korven does
};

// folder.cc: opens `name` at `path` (the path_in_folder of a name in a
// held folder), itself, a link there not followed, with `access`,
// `sharing` and `flags`, and compares its long name with `name` as the file
// system compares names. Returns look_file with the handle in *file and
// its information in *info; for anything else nothing is left open. Every
// look at what a name holds is this one.
name_look look_at_name(const wchar_t* path, const char* name, DWORD access, DWORD sharing, DWORD flags,
                       HANDLE* file, BY_HANDLE_FILE_INFORMATION* info);

// folder.cc: whether a look's `info` is that of a link or another file
// whose name stands for what the system reaches through it.
inline bool is_reparse_point(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// durable.cc: opens the file that korven wrote, `name` at `path`, to flush
// it or to give its bytes back, only while its name holds the file
// `identity` itself. Returns 1 and sets `*file`, 0 when the name names
// nothing or another file, -1 on an error (GetLastError says which: a
// sharing violation, say).
int open_written(const wchar_t* path, const char* name, const file_identity& identity, HANDLE* file);

// folder_handle.file_system on Windows: the volume's file system journals
// its folders (NTFS, ReFS), and a rename over an old file is one step on
// the disk there. 0 for every other one, and where that can't be told.
const uint64_t journals_folders = 1;

// durable.cc: puts the entries of `folder` on stable storage. Returns
// false when that fails or can't be asked.
bool flush_folder_entries(const folder_handle& folder);

// process.cc: the console control handler runs on a thread of its own.
// While the interrupt is held off, it can't act, so the main thread can
// create, rename or remove a temporary file and change the record in one
// step; once the handler acts, it ends the process and never lets the main
// thread in again.
void hold_off_interrupt();
void let_interrupt_in();

// process.cc: with the interrupt held off, records the path of the
// temporary file the interrupt must remove, or with null that there is
// none. Allocates nothing.
void watch_temporary(const wchar_t* path);

#endif  // KORVEN_PLATFORM_WIN32_WIN32_H_
