#include "platform/platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <set>

#include "platform/console.h"
#include "platform/linux_rules.h"
#include "platform/match.h"
#include "platform/temp_name.h"

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

const name_rules& platform_name_rules() { return posix_name_rules; }

namespace {

// What the interrupt handler must undo. The temporary file's name is set
// while temp_active is 0 and only then marked active, so the handler never
// sees half of a name; the terminal is changed with the signals blocked.
char active_temp[4096];
volatile sig_atomic_t temp_active = 0;
struct termios saved_terminal;
volatile sig_atomic_t terminal_changed = 0;

const int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
sigset_t cleanup_set;

// Removes the temporary file of the conversion under way and restores the
// terminal, then ends the program by the same signal, as gzip and xz do. Only
// async-signal-safe calls here.
void on_cleanup_signal(int sig) {
  if (temp_active) unlink(active_temp);
  if (terminal_changed) tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  signal(sig, SIG_DFL);
  raise(sig);  // delivered as soon as the handler returns
}

void block_cleanup_signals(sigset_t* old) { sigprocmask(SIG_BLOCK, &cleanup_set, old); }
void restore_signals(const sigset_t* old) { sigprocmask(SIG_SETMASK, old, nullptr); }

// A closed standard descriptor would be handed to the next file opened, and
// console lines would then land inside a MEL file.
void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Opened for reading only: writes to a closed standard output still fail.
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd != fd && null_fd >= 0) close(null_fd);
  }
}

// Never retried: after a failed close the descriptor's state is unspecified,
// and a failed close of an output file fails its conversion anyway.
int checked_close(int fd) { return close(fd) == 0 ? 0 : -1; }

file_identity identity_from(const struct stat& st) {
  file_identity id;
  id.volume = static_cast<uint64_t>(st.st_dev);
  id.index = static_cast<uint64_t>(st.st_ino);
  return id;
}

int64_t nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

file_state state_from(const struct stat& st) {
  file_state state;
  state.identity = identity_from(st);
  state.size = static_cast<uint64_t>(st.st_size);
#if defined(__APPLE__)
  state.modified = nanoseconds(st.st_mtimespec);
  state.changed = nanoseconds(st.st_ctimespec);
#else
  state.modified = nanoseconds(st.st_mtim);
  state.changed = nanoseconds(st.st_ctim);
#endif
  return state;
}

std::string folder_of(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? std::string(path, static_cast<size_t>(slash + 1 - path)) : std::string();
}

// Asks the kernel to start writing the file's dirty pages now, without
// waiting for them. Only a hint: the fsync that follows is what counts.
void start_writeback(int fd) {
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
  sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

// The name to open a folder by: none means the working directory.
const char* folder_to_open(const std::string& folder) {
  return folder.empty() ? "." : folder.c_str();
}

int fsync_path(const char* path, int flags) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return -1;
  int synced = fsync(fd);
  int closed = checked_close(fd);
  return synced == 0 && closed == 0 ? 0 : -1;
}

}  // namespace

void platform_init() {
  open_standard_descriptors();
  // A write beyond a file-size limit then fails that one conversion.
  signal(SIGXFSZ, SIG_IGN);
#if defined(__linux__)
  // A writer that opens a WAV file while -R holds its lease for a moment
  // breaks the lease, and the kernel tells the holder with SIGIO, which
  // would end the program. The lease is dropped at once anyway.
  signal(SIGIO, SIG_IGN);
#endif
  sigemptyset(&cleanup_set);
  for (int sig : cleanup_signals) sigaddset(&cleanup_set, sig);
  for (int sig : cleanup_signals) {
    struct sigaction old_action;
    sigaction(sig, nullptr, &old_action);
    if (old_action.sa_handler == SIG_IGN) continue;  // nohup and the like
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_cleanup_signal;
    action.sa_mask = cleanup_set;
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
  }
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

bool write_standard_output(const char* text, size_t size) {
  return fwrite(text, 1, size, stdout) == size;
}

bool flush_standard_output() { return fflush(stdout) != EOF; }

namespace {

// Closes a listing on every way out, a lack of memory among them.
struct folder_listing {
  DIR* dir;
  ~folder_listing() {
    if (dir) closedir(dir);
  }
};

}  // namespace

bool find_entries(const char* pattern, size_t folder_length,
                  std::vector<folder_entry>* entries) {
  entries->clear();
  std::string folder(pattern, folder_length);
  folder_listing listing{opendir(folder_to_open(folder))};
  if (!listing.dir) return false;
  const char* name_pattern = pattern + folder_length;
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(listing.dir);
    if (!entry) break;
    if (!wildcard_match(name_pattern, entry->d_name)) continue;
    bool is_folder = false;
#ifdef DT_DIR
    if (entry->d_type == DT_DIR) {
      is_folder = true;
    } else if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK)
#endif
    {
      // A link to a folder is a folder, as the Windows search reports it.
      struct stat st;
      is_folder = fstatat(dirfd(listing.dir), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    entries->push_back(folder_entry{entry->d_name, is_folder});
  }
  // A listing cut short by an error is a failed search, not a short folder.
  if (errno != 0) return false;
  std::sort(entries->begin(), entries->end(),
            [](const folder_entry& a, const folder_entry& b) { return a.name < b.name; });
  return !entries->empty();
}

int identity_of(const char* path, file_identity* id) {
  struct stat st;
  if (stat(path, &st) != 0) return (errno == ENOENT || errno == ENOTDIR) ? 0 : -1;
  *id = identity_from(st);
  return 1;
}

int open_input(const char* path, input_file* in, file_state* state) {
  // Look before opening: opening a device can have effects of its own.
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  // O_NONBLOCK: should a FIFO take the file's place meanwhile, the open
  // doesn't wait for a writer, and the check below turns it away. The flag
  // stays: Linux ignores it for a regular file, and a file system of a
  // user's own (FUSE) that doesn't has it cleared at its first refusal.
  int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    checked_close(fd);
    return -1;
  }
  in->handle = fd;
  *state = state_from(st);
  return 0;
}

namespace {

// After a read that would have waited: the input was opened non-blocking,
// and this file system honours that. Clearing the flag makes the next read
// wait as a read of a file should. Returns false when the flag was clear
// already: the file's answer stands, and no loop retries it forever.
bool make_input_blocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace

long read_input(input_file* in, void* buffer, unsigned size) {
  int fd = static_cast<int>(in->handle);
  for (;;) {
    ssize_t n = read(fd, buffer, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN && make_input_blocking(fd)) continue;
    return -1;
  }
}

int seek_input(input_file* in, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return -1;
  return lseek(static_cast<int>(in->handle), static_cast<off_t>(offset), SEEK_SET) < 0 ? -1 : 0;
}

int state_of_input(input_file* in, file_state* state) {
  struct stat st;
  if (fstat(static_cast<int>(in->handle), &st) != 0) return -1;
  *state = state_from(st);
  return 0;
}

void close_input(input_file* in) { checked_close(static_cast<int>(in->handle)); }

namespace {

#if defined(__linux__)
// A descriptor of each folder that MEL files are written in, opened before
// the first of them: syncfs reports a writeback error to a descriptor only if
// it was opened before anyone else's syncfs saw the error, and another
// program's, or another korven's, may see it first. Kept for the whole run.
std::map<std::string, int> watched_folders;
#endif

void watch_folder(const std::string& folder) {
#if defined(__linux__)
  if (watched_folders.count(folder)) return;
  watched_folders[folder] = open(folder_to_open(folder), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#else
  (void)folder;
#endif
}

}  // namespace

int create_output(const char* final_path, output_file* out) {
  static unsigned serial = 0;
  static const unsigned long pid = static_cast<unsigned long>(getpid());
  out->open = false;
  out->temp_path.clear();
  std::string folder = folder_of(final_path);
  watch_folder(folder);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[64];
    if (!make_temporary_name(name, sizeof name, pid, serial++)) return -1;
    std::string path = folder + name;
    if (path.size() >= sizeof active_temp) return -1;

    // The name is the handler's before the file exists, so an interrupt at
    // any moment finds what it must remove, and no signal is held back. One
    // that comes before the open finds no file of that name, or a leftover
    // of an earlier korven of the same process ID that was killed.
    temp_active = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    memcpy(active_temp, path.c_str(), path.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    temp_active = 1;
    // Mode 0666 less the umask: what an ordinary new file gets.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    int open_errno = errno;
    if (fd < 0) temp_active = 0;  // whatever has the name is not ours

    if (fd >= 0) {
      out->handle = fd;
      out->open = true;
      out->temp_path.swap(path);  // no allocation while the file is there
      struct stat st;
      if (fstat(fd, &st) != 0) {
        discard_output(out);
        return -1;
      }
      out->identity = identity_from(st);
      return 0;
    }
    if (open_errno != EEXIST) return -1;
  }
  return -1;
}

int write_output(output_file* out, const void* buffer, size_t size) {
  const char* p = static_cast<const char*>(buffer);
  while (size > 0) {
    ssize_t n = write(static_cast<int>(out->handle), p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

int close_output(output_file* out) {
  out->open = false;
  return checked_close(static_cast<int>(out->handle));
}

namespace {

#if defined(__linux__)
// The bytes go from the WAV file's page cache into a pipe and from the pipe
// into the MEL file's, inside the kernel: one copy instead of two, and one
// pair of calls for each MiB instead of one for each 64 KiB. copy_file_range
// would take no pipe, but for two files whose bytes lie at different offsets
// within a page (44 against 24) it runs through a small pipe of the kernel's
// own, and measured here it was no faster than read and write. The pipe is
// made once for the run; smaller ones measured slower, and larger ones are
// over what an ordinary user may have (/proc/sys/fs/pipe-max-size).
const int copy_pipe_size = 1 << 20;
int copy_pipe[2] = {-1, -1};
bool copy_pipe_refused = false;  // this system gives no such pipe: no more tries
uint64_t in_kernel_bound = UINT64_MAX;

bool have_copy_pipe() {
  if (copy_pipe[0] >= 0) return true;
  if (copy_pipe_refused) return false;
  if (pipe2(copy_pipe, O_CLOEXEC) != 0) {
    copy_pipe[0] = copy_pipe[1] = -1;
    copy_pipe_refused = true;
    return false;
  }
  if (fcntl(copy_pipe[1], F_SETPIPE_SZ, copy_pipe_size) < copy_pipe_size) {
    copy_pipe_refused = true;  // over the user's limit of pipe memory, say
  }
  if (copy_pipe_refused) {
    close(copy_pipe[0]);
    close(copy_pipe[1]);
    copy_pipe[0] = copy_pipe[1] = -1;
    return false;
  }
  return true;
}

// Bytes left in the pipe after a failure belong to no file: a new pipe for
// the next copy.
void drop_copy_pipe() {
  close(copy_pipe[0]);
  close(copy_pipe[1]);
  copy_pipe[0] = copy_pipe[1] = -1;
}

// A file system or kernel that can't move these bytes: the loop of plain
// reads and writes will.
bool refused(int error) {
  return error == EINVAL || error == ENOSYS || error == EXDEV || error == EOPNOTSUPP ||
         error == ENOTSUP;
}

// Moves the `count` bytes in the pipe to the output. Returns copy_done, or
// the failure with the pipe dropped and, when the output refuses splicing,
// the input moved back to the first byte that didn't reach it.
copy_result drain_copy_pipe(int in, int out, size_t count, uint64_t* copied) {
  while (count > 0) {
    ssize_t n = splice(copy_pipe[0], nullptr, out, nullptr, count, SPLICE_F_MOVE);
    if (n > 0) {
      count -= static_cast<size_t>(n);
      *copied += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    int error = n < 0 ? errno : EIO;
    drop_copy_pipe();
    if (!refused(error)) return copy_write_failed;
    return lseek(in, -static_cast<off_t>(count), SEEK_CUR) >= 0 ? copy_unsupported
                                                                  : copy_read_failed;
  }
  return copy_done;
}
#endif

}  // namespace

copy_result copy_in_kernel(input_file* in, output_file* out, uint64_t limit, uint64_t* copied) {
#if defined(__linux__)
  bool bounded = limit > in_kernel_bound;
  if (bounded) limit = in_kernel_bound;
  if (limit > 0 && !have_copy_pipe()) return copy_unsupported;
  int in_fd = static_cast<int>(in->handle);
  int out_fd = static_cast<int>(out->handle);
  while (limit > 0) {
    size_t chunk = limit < copy_pipe_size ? static_cast<size_t>(limit) : copy_pipe_size;
    ssize_t n = splice(in_fd, nullptr, copy_pipe[1], nullptr, chunk, SPLICE_F_MOVE);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && make_input_blocking(in_fd)) continue;
      // A file that still won't wait is left to the loop's reads.
      return refused(errno) || errno == EAGAIN ? copy_unsupported : copy_read_failed;
    }
    if (n == 0) return copy_done;  // the input's end
    copy_result drained = drain_copy_pipe(in_fd, out_fd, static_cast<size_t>(n), copied);
    if (drained != copy_done) return drained;
    limit -= static_cast<uint64_t>(n);
  }
  return bounded ? copy_unsupported : copy_done;
#else
  (void)in;
  (void)out;
  (void)limit;
  (void)copied;
  return copy_unsupported;
#endif
}

void bound_in_kernel_copy(uint64_t bytes) {
#if defined(__linux__)
  in_kernel_bound = bytes;
#else
  (void)bytes;
#endif
}

// An interrupt between the rename (or the unlink) and the end of the
// temporary name's record finds no file of that name left: nothing lost.
int commit_output(output_file* out, const char* final_path) {
  if (rename(out->temp_path.c_str(), final_path) != 0) return -1;
  temp_active = 0;
  out->temp_path.clear();
  return 0;
}

void discard_output(output_file* out) {
  if (out->open) close_output(out);
  if (out->temp_path.empty()) return;
  unlink(out->temp_path.c_str());
  temp_active = 0;
  out->temp_path.clear();
}

namespace {

// Flushes everything on the file systems of `folders` at once: each MEL
// file's data, inode and folder entry among it, for one journal commit and
// one cache flush of the device per group instead of one each per file.
// Returns 0, 1 when this system can't do so (the caller flushes file by
// file), or -1 on an error.
int sync_file_systems(const std::set<std::string>& folders) {
#if defined(__linux__)
  static bool usable = [] {
    struct utsname system;
    return uname(&system) == 0 && syncfs_reports_errors(system.release);
  }();
  if (!usable) return 1;
  for (const std::string& folder : folders) {
    auto watched = watched_folders.find(folder);
    if (watched == watched_folders.end() || watched->second < 0) return 1;
    int fd = watched->second;
    struct statfs system;
    if (fstatfs(fd, &system) != 0 || !syncfs_covers(static_cast<unsigned long>(system.f_type))) {
      return 1;
    }
    if (syncfs(fd) != 0) {
      if (errno != ENOSYS && errno != EPERM) return -1;
      // Refused, as a sandbox may: not an error of the data.
      usable = false;
      return 1;
    }
  }
  return 0;
#else
  (void)folders;
  return 1;
#endif
}

// Opens a file only to flush it. fsync works through a descriptor of either
// kind, and a MEL file that the umask made write-only can't be read.
int open_to_flush(const char* path) {
  const int flags = O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  int fd = open(path, O_RDONLY | flags);
  if (fd < 0 && errno == EACCES) fd = open(path, O_WRONLY | flags);
  return fd;
}

// The files flushed together: bounded, so that a group never needs more
// descriptors than a low limit leaves.
const size_t max_flushed_together = 64;

// Flushes the files at `paths` one round of descriptors at a time. Every
// file's writeback in a round is started before the first fsync waits, so
// the first fsync's journal commit takes in the blocks of all of them and the
// others find little left to do. Returns 0, or -1.
int flush_files(const std::vector<std::string>& paths) {
  size_t next = 0;
  int result = 0;
  while (next < paths.size() && result == 0) {
    int files[max_flushed_together];
    size_t count = 0;
    while (next < paths.size() && count < max_flushed_together) {
      int fd = open_to_flush(paths[next].c_str());
      if (fd < 0 && errno == EMFILE && count > 0) break;  // flush these, then go on
      if (fd < 0 && errno != ENOENT) {
        result = -1;
        break;
      }
      ++next;
      if (fd >= 0) files[count++] = fd;
    }
    for (size_t i = 0; i < count; ++i) start_writeback(files[i]);
    for (size_t i = 0; i < count; ++i) {
      if (fsync(files[i]) != 0) result = -1;
    }
    for (size_t i = 0; i < count; ++i) {
      if (checked_close(files[i]) != 0) result = -1;
    }
  }
  return result;
}

}  // namespace

int make_durable(const std::vector<std::string>& paths) {
  std::set<std::string> folders;
  for (const std::string& path : paths) folders.insert(folder_of(path.c_str()));
  int synced = sync_file_systems(folders);
  if (synced != 1) return synced;
  if (flush_files(paths) != 0) return -1;
  for (const std::string& folder : folders) {
    if (fsync_path(folder_to_open(folder), O_DIRECTORY) != 0) return -1;
  }
  return 0;
}

namespace {

// Returns false when some program has the file open for writing. Linux tells
// through a read lease, which can't be had while any writer holds the file.
// Where no lease can be had for another reason (NFS, FUSE, another user's
// file), nothing is known, and true is returned.
bool no_writers(int fd) {
#if defined(__linux__) && defined(F_SETLEASE)
  if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    fcntl(fd, F_SETLEASE, F_UNLCK);
    return true;
  }
  return errno != EAGAIN;
#else
  (void)fd;
  return true;
#endif
}

}  // namespace

delete_outcome delete_unchanged(const char* path, const file_state& state) {
  struct stat st;
  int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return wav_gone;
    // Unreadable now: a change of mode shows in the change time.
    if (stat(path, &st) == 0 && !same_state(state_from(st), state)) return wav_changed;
    return wav_not_deleted;
  }
  delete_outcome outcome = wav_deleted;
  if (fstat(fd, &st) != 0) {
    outcome = wav_not_deleted;
  } else if (!same_state(state_from(st), state)) {
    outcome = wav_changed;
  } else if (!no_writers(fd)) {
    outcome = wav_busy;
  } else if (unlink(path) != 0) {
    outcome = errno == ENOENT ? wav_gone : wav_not_deleted;
  }
  checked_close(fd);
  return outcome;
}

void pause_for_key() {
  console_text("Press any key to continue . . . ");
  unsigned char key;
  struct termios raw;
  if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &raw) == 0) {
    sigset_t old;
    block_cleanup_signals(&old);
    saved_terminal = raw;
    terminal_changed = 1;
    // One key, not a line, and not echoed; signals still come from the keys.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    restore_signals(&old);
  }
  while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
  }
  if (terminal_changed) {
    sigset_t old;
    block_cleanup_signals(&old);
    // TCSAFLUSH drops the rest of a key that sends several bytes (an arrow).
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    terminal_changed = 0;
    restore_signals(&old);
  }
  console_line({""});
}
