// What -R needs before and for a deletion: the files this run wrote flushed
// to the disk, and the deletion of a WAV file that is still the one read
// and that no other program holds.

#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/win32.h"

namespace {

// The main thread's path of the file at hand.
wchar_t durable_path[max_wide_path];

}  // namespace

int open_written(const wchar_t* path, const char* name, const file_identity& identity, HANDLE* file) {
  // FlushFileBuffers needs a handle that may write.
  const DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  BY_HANDLE_FILE_INFORMATION info;
  name_look look = look_at_name(path, name, GENERIC_WRITE, sharing, FILE_ATTRIBUTE_NORMAL, file, &info);
  // A name that now refers to another file, or reaches one as its alias,
  // is passed over.
  if (look == look_file && same_file(identity_from(info), identity)) return 1;
  if (look == look_file) CloseHandle(*file);
  if (look != look_failed) return 0;
  DWORD error = GetLastError();
  if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) return -1;
  // A reader that shares no writing, or a file korven may not write: a
  // file put under the name since is passed over as a gone one is.
  HANDLE other;
  look = look_at_name(path, name, 0, sharing, 0, &other, &info);
  bool another = look == look_nothing || look == look_alias ||
                 (look == look_file && !same_file(identity_from(info), identity));
  if (look == look_file) CloseHandle(other);
  SetLastError(error);
  return another ? 0 : -1;
}

// Each file's flush waits for its own writes: nothing to start ahead.
bool start_flush(const folder_handle& folder) {
  (void)folder;
  return false;
}

bool flush_running() { return false; }

int make_durable(const folder_handle& folder, std::vector<written_file>* files) {
  // The data and the entries alike: each file's flush writes its own.
  int result = 0;
  for (written_file& written : *files) {
    HANDLE file;
    int found = path_in_folder(folder, written.name.c_str(), durable_path)
                    ? open_written(durable_path, written.name.c_str(), written.identity, &file)
                    : -1;
    // Gone since, or another file in its place: its WAV file is kept by the
    // check of its MEL name. The one written that can't be flushed (a
    // reader holds it without sharing its writing) keeps its own WAV file
    // alone.
    written.durable = found == 0;
    written.passed_over = found == 0;
    if (found == 1) {
      BOOL flushed = FlushFileBuffers(file);
      BOOL closed = CloseHandle(file);
      written.durable = flushed && closed;
    }
    if (!written.durable) result = -1;
  }
  return result;
}

bool holds_written(const folder_handle& folder, const written_file& file) {
  file_identity id;
  return identity_of(folder, file.name.c_str(), &id) == 1 && same_file(id, file.identity);
}

namespace {

// Which of the two refused a handle shared for reading only to `path`: a
// handle that shares writing too is let in by a writer that shares
// deletion, and by nothing that refuses it (a player, or a writer that
// does).
delete_outcome who_holds(const wchar_t* path, DWORD flags) {
  HANDLE probe = CreateFileW(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             flags, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return wav_in_use;
  CloseHandle(probe);
  return wav_busy;
}

// Opens `path` to delete it, sharing read only: the handle can't be had
// while another program holds the file for writing or without delete
// sharing, and no writer can open it while the handle is held. `flags`
// says whether a link there is followed. Returns wav_deleted with the
// handle, or what stands in the way.
delete_outcome open_to_delete(const wchar_t* path, DWORD access, DWORD flags, HANDLE* file) {
  *file = CreateFileW(path, access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr);
  if (*file != INVALID_HANDLE_VALUE) return wav_deleted;
  DWORD error = GetLastError();
  if (names_nothing(error)) return wav_gone;
  if (error != ERROR_SHARING_VIOLATION) return wav_not_deleted;
  return who_holds(path, flags);
}

// Whether the file behind `file` is a link (a symbolic link or a junction,
// whose name stands for another file's).
bool is_link(HANDLE file) {
  FILE_ATTRIBUTE_TAG_INFO tag;
  return GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) &&
         (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag.ReparseTag);
}

}  // namespace

delete_outcome delete_unchanged(const folder_handle& folder, const char* name,
                                const file_state& state, file_state* after) {
  // Taking one name from a file changes neither its size nor its last
  // write: its other names, if any, show it as it was.
  *after = state;
  if (!path_in_folder(folder, name, durable_path)) return wav_not_deleted;
  // The name itself, a link not followed: what is deleted is the name. A
  // name that reaches its file only as an alias now is another file's.
  HANDLE file;
  BY_HANDLE_FILE_INFORMATION info;
  switch (look_at_name(durable_path, name, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, 0, &file, &info)) {
    case look_file:
      break;
    case look_nothing:
      return wav_gone;
    case look_alias:
      return wav_changed;
    case look_failed:
      if (GetLastError() != ERROR_SHARING_VIOLATION) return wav_not_deleted;
      return who_holds(durable_path, FILE_FLAG_OPEN_REPARSE_POINT);
  }
  delete_outcome outcome = wav_deleted;
  // A link is removed, as on POSIX, once what it leads to is the file that
  // was read, unchanged and held by no writer; that file stays.
  HANDLE target = INVALID_HANDLE_VALUE;
  if (is_link(file)) {
    // Reading asked for, so that the sharing counts.
    outcome = open_to_delete(durable_path, FILE_READ_DATA | FILE_READ_ATTRIBUTES, no_impersonation, &target);
    if (outcome == wav_gone) outcome = wav_changed;  // it leads nowhere now
  }
  file_state now;
  if (outcome != wav_deleted) {
    // As found.
  } else if (!state_of(target != INVALID_HANDLE_VALUE ? target : file, &now)) {
    outcome = wav_not_deleted;
  } else if (!same_state(now, state)) {
    outcome = wav_changed;
  } else {
    // A read-only file refuses.
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition)) {
      outcome = wav_not_deleted;
    }
  }
  if (target != INVALID_HANDLE_VALUE) CloseHandle(target);
  CloseHandle(file);
  return outcome;
}

bool flush_folder_entries(const folder_handle& folder) {
  // A handle that may write is what FlushFileBuffers takes, a folder's too.
  std::wstring path;
  if (!to_wide(folder.path.c_str(), &path)) return false;
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool flushed = FlushFileBuffers(handle) != 0;
  CloseHandle(handle);
  return flushed;
}

// Where a handle that may write can't be had, the system writes the
// entries in its own time.
void flush_folder(const folder_handle& folder) { flush_folder_entries(folder); }

// Each group's check lists the folder.
bool watch_names(const folder_handle&) { return false; }

bool names_made_in(const folder_handle&, const std::function<void(const char*)>&) { return false; }

size_t inputs_to_keep() { return 0; }

size_t inputs_closing() { return 0; }

void end_closing() {}

delete_outcome delete_kept_unchanged(const folder_handle& folder, const char* name, input_file* wav,
                                     const file_state& state, file_state* after) {
  close_input(wav);
  return delete_unchanged(folder, name, state, after);
}
