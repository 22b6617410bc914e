// Putting a written file in place: the rename that takes a name only while
// it names nothing, and what replacing an old MEL file takes (its flush
// first, a file of that very long name, and the order that a file system
// without a journal needs).

#include <windows.h>

#include <wchar.h>

#include "platform/platform.h"
#include "platform/temp_name.h"
#include "platform/win32/win32.h"

namespace {

// The paths of the temporary file and of the final name, filled while the
// file is there without allocating.
wchar_t temp_path[max_wide_path];
wchar_t final_path[max_wide_path];
wchar_t aside_path[max_wide_path];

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

// Renames the temporary file, whose handle is `mover`, to `path`, with the
// interrupt held off, so that its cleanup never removes the file while its
// name changes. Returns 0, or the system's error.
DWORD rename_temporary(HANDLE mover, const wchar_t* path, bool replace) {
  hold_off_interrupt();
  DWORD error = rename_to(mover, path, replace);
  if (error == 0) watch_temporary(nullptr);
  let_interrupt_in();
  return error;
}

// Moves the old file behind `old` aside, under a temporary name of its
// own, only while that name names nothing. Returns 0, or the system's error.
DWORD move_aside(const folder_handle& folder, HANDLE old) {
  static unsigned serial = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[64];
    // Serials of their own, apart from the new files' temporary names.
    if (!make_temporary_name(name, sizeof name, GetCurrentProcessId(), 0x80000000u + serial++) ||
        !path_in_folder(folder, name, aside_path)) {
      return ERROR_INVALID_NAME;
    }
    DWORD error = rename_to(old, aside_path, false);
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return error;
  }
  return ERROR_ALREADY_EXISTS;
}

// Puts the temporary file, whose handle is `mover`, in place of the old
// file behind `old`, where the folder's file system has no journal to make
// a rename one step (FAT, exFAT, UDF). The old file's clusters are freed
// as soon as it is gone, and those writes may reach the disk before the
// folder entry that no longer names them: a power cut then leaves the name
// with clusters that belong to no file, or to the next one written. So the
// old file stays, under a temporary name, until the new file and the
// folder are on stable storage. Windows lets no rename replace a file that
// is open, so it is moved aside rather than held across the rename; a run
// killed meanwhile leaves it under that name, and the WAV file as it was.
// Returns 0, or the rename's error, with the old file back under its name.
DWORD replace_in_order(output_file* out, HANDLE mover, HANDLE old) {
  DWORD error = move_aside(*out->folder, old);
  if (error != 0) return error;
  error = rename_temporary(mover, final_path, false);
  if (error != 0) {
    rename_to(old, final_path, false);
    return error;
  }
  HANDLE written = ReOpenFile(mover, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  bool flushed = written != INVALID_HANDLE_VALUE && FlushFileBuffers(written) != 0;
  if (written != INVALID_HANDLE_VALUE) CloseHandle(written);
  if (!flush_folder_entries(*out->folder)) flushed = false;
  if (!flushed) out->flush_failed = true;
  // Nobody's file now; one that can't be removed stays under its
  // temporary name, as a killed run's would.
  FILE_DISPOSITION_INFO disposition;
  disposition.DeleteFile = TRUE;
  SetFileInformationByHandle(old, FileDispositionInfo, &disposition, sizeof disposition);
  return 0;
}

// Puts the temporary file, whose handle is `mover`, in place of the file
// that `final_name` names: first on the disk, then, right before the
// rename, the name looked at once more, so that only a file of that very
// long name is replaced, never one that the name reaches as its short 8.3
// alias (INTE~H0W.mel, once a file of that name is gone, may be the alias
// of interview-with-bob.mel). `*error` gets the rename's error, if any.
commit_result replace_existing(output_file* out, HANDLE mover, const char* final_name, DWORD* error) {
  HANDLE written;
  if (open_written(temp_path, out->temp_name.c_str(), out->identity, &written) != 1) return commit_write_failed;
  bool flushed = FlushFileBuffers(written) != 0;
  CloseHandle(written);
  if (!flushed) return commit_write_failed;
  // Where the old file is to be moved aside, the look's handle is the one
  // that moves it.
  bool in_order = out->folder->file_system != journals_folders;
  HANDLE old;
  BY_HANDLE_FILE_INFORMATION info;
  DWORD access = in_order ? DELETE | FILE_READ_ATTRIBUTES : FILE_READ_ATTRIBUTES;
  name_look named = look_at_name(final_path, final_name, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 0, &old, &info);
  switch (named) {
    case look_alias:
      return commit_name_taken;
    case look_failed:
      return commit_rename_failed;
    case look_nothing:
      // Gone meanwhile: the name is taken while it names nothing, as a
      // first conversion's is.
      *error = rename_temporary(mover, final_path, false);
      return commit_done;
    case look_file:
      break;
  }
  if (in_order && (info.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) == 0) {
    *error = replace_in_order(out, mover, old);
    CloseHandle(old);
    return commit_done;
  }
  // No rename replaces a file that is open, nor a read-only one or a
  // folder at all.
  CloseHandle(old);
  *error = rename_temporary(mover, final_path, true);
  return commit_done;
}

}  // namespace

commit_result commit_output(output_file* out, const char* final_name) {
  if (!out->open || !path_in_folder(*out->folder, final_name, final_path) ||
      !path_in_folder(*out->folder, out->temp_name.c_str(), temp_path)) {
    return commit_rename_failed;
  }
  HANDLE file = handle_of(out->handle);
  // The rename goes through a handle of the file's own, which shares
  // writing with the handle the file was written by.
  HANDLE mover = ReOpenFile(file, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (mover == INVALID_HANDLE_VALUE) return commit_rename_failed;
  // Closed before it takes the name: should the close fail, nothing has
  // been renamed, and an existing MEL file is as it was.
  out->open = false;
  if (!CloseHandle(file)) {
    CloseHandle(mover);
    return commit_write_failed;
  }
  // A first conversion has nothing to lose: the name is taken only while
  // it names nothing, in the same step, and the group's flush before any
  // deletion makes it durable. A MEL file that replaces another, there
  // before or put there since, is on the disk before the rename, so that
  // the name holds the old file or the whole new one whatever happens to
  // the power.
  commit_result result = commit_done;
  DWORD error = rename_temporary(mover, final_path, false);
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
    result = replace_existing(out, mover, final_name, &error);
  }
  CloseHandle(mover);
  if (result != commit_done) return result;
  if (error != 0) return commit_rename_failed;
  out->temp_name.clear();
  // FAT numbers a file by where its folder entry lies, and a longer name can
  // move the entry: the identity is the final name's. Should it fail, the
  // one taken at creation stays, and -R then keeps the WAV file.
  file_identity id;
  if (identity_of(*out->folder, final_name, &id) == 1) out->identity = id;
  return commit_done;
}
