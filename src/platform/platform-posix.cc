#include "platform/platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <utility>

#include "platform/console.h"
#include "platform/linux_rules.h"
#include "platform/match.h"
#include "platform/temp_name.h"

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

const name_rules& platform_name_rules() { return posix_name_rules; }

namespace {

// What the interrupt handler must undo. The temporary file's folder and name
// are set while temp_active is 0 and only then marked active, so the handler
// never sees half of a name; the terminal is changed with the signals
// blocked.
char active_temp[256];
volatile sig_atomic_t active_folder = -1;
volatile sig_atomic_t active_file = -1;  // the file, while it is open
volatile sig_atomic_t temp_active = 0;
struct termios saved_terminal;
volatile sig_atomic_t terminal_changed = 0;

// Every signal whose default ends the process, but for those that tell of
// a fault (below), SIGXFSZ, which fails one write instead, and SIGIO,
// ignored below. The real-time ones are added at start.
const int cleanup_signals[] = {
    SIGINT,  SIGTERM, SIGHUP,  SIGPIPE,   SIGQUIT, SIGXCPU, SIGVTALRM, SIGPROF,
    SIGUSR1, SIGUSR2, SIGALRM,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// The signals of a fault, which another program may send as well (a
// watchdog's SIGABRT, a kill -SEGV), and abort() raises.
const int fault_signals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS};
struct sigaction fault_actions[sizeof fault_signals / sizeof *fault_signals];  // as found at start

sigset_t cleanup_set;

// Removes the temporary file of the conversion under way, or where it can't
// be removed (an append-only folder), gives its bytes back, and restores the
// terminal. Only async-signal-safe calls here.
void clean_up_for_signal() {
  if (temp_active && unlinkat(active_folder, active_temp, 0) != 0 && active_file >= 0) {
    if (ftruncate(active_file, 0) != 0) {
      // Nothing more can be done for it.
    }
  }
  if (terminal_changed) tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
}

// Cleans up, then ends the program by the same signal, as gzip and xz do.
void on_cleanup_signal(int sig) {
  clean_up_for_signal();
  signal(sig, SIG_DFL);
  raise(sig);  // delivered as soon as the handler returns
}

// A fault signal that another program sent, or abort() raised, ends the
// run on purpose: as any other. A fault of korven's own is left as it is
// to what handled it before (the default, or a sanitizer's report): the
// handler returns, and the faulting instruction runs into it again.
void on_fault_signal(int sig, siginfo_t* info, void*) {
  size_t i = 0;
  while (fault_signals[i] != sig) ++i;
  // SIGSYS (a seccomp filter's trap) and SIGTRAP have no fault to run into
  // again: the handler's return would skip the refused call. They end the
  // run as their default would, cleaned up.
  bool sent = info == nullptr || info->si_code <= 0 ||  // SI_USER, SI_QUEUE, SI_TKILL
              sig == SIGSYS || sig == SIGTRAP;
  if (sent) clean_up_for_signal();
  sigaction(sig, &fault_actions[i], nullptr);
  if (sent) raise(sig);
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

// Whether `st` is what korven reads as a WAV file: a regular file, looked
// at before anything opens it, since opening a device can have effects of
// its own.
bool is_regular(const struct stat& st) { return S_ISREG(st.st_mode); }

// The user running korven may follow a link only when it is theirs or
// belongs to the owner of what it points to, as Linux lets a link be
// followed in a folder that anyone may write to: another user's link can't
// lead korven to a file that user could not read.
bool may_follow(const struct stat& link, const struct stat& target) {
  return link.st_uid == geteuid() || link.st_uid == target.st_uid;
}

#if defined(__linux__)
// What was last learnt of a device: the WAV files of a batch are mostly on
// one, whose file system is asked for once.
dev_t last_device;
int last_device_is_kernels = -1;

// Whether the file that `fd` (of any kind, an O_PATH one too) refers to,
// which `st` describes, lies on a file system of the kernel's.
bool kernel_file_system_of(int fd, const struct stat& st) {
  if (last_device_is_kernels < 0 || st.st_dev != last_device) {
    struct statfs system;
    if (fstatfs(fd, &system) != 0) return true;  // nothing known: no recording
    last_device = st.st_dev;
    last_device_is_kernels = is_kernel_file_system(static_cast<unsigned long>(system.f_type)) ? 1 : 0;
  }
  return last_device_is_kernels == 1;
}
#endif

// Tells, before the file is opened (opening a file of the kernel's can have
// effects of its own), whether `name` in the folder, a regular file that
// `st` describes, lies on a file system of the kernel's.
bool on_kernel_file_system(int folder_fd, const char* name, const struct stat& st) {
#if defined(__linux__) && defined(O_PATH)
  if (last_device_is_kernels >= 0 && st.st_dev == last_device) return last_device_is_kernels == 1;
  // A descriptor that only names the file: its own open is not called.
  int fd = openat(folder_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return true;
  struct stat named;
  bool kernel = fstat(fd, &named) != 0 || !same_file(identity_from(named), identity_from(st)) ||
                kernel_file_system_of(fd, named);
  checked_close(fd);
  return kernel;
#else
  (void)folder_fd;
  (void)name;
  (void)st;
  return false;
#endif
}

const int read_flags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

// Opens for reading the regular file that the link `name` in the folder
// (which `link` describes) leads to, when korven's user may follow it
// there and it is no file of the kernel's; fills `st`. Returns the
// descriptor, or -1. What the link leads to is looked at through a
// descriptor that only names it, and that very file is then opened: a
// link or file changed between the look and the open can't bring a device
// or another user's file in.
int open_through_link(int folder_fd, const char* name, const struct stat& link, struct stat* st) {
#if defined(__linux__) && defined(O_PATH)
  int path = openat(folder_fd, name, O_PATH | O_CLOEXEC);
  if (path < 0) return -1;
  int fd = -1;
  if (fstat(path, st) == 0 && is_regular(*st) && may_follow(link, *st) &&
      !kernel_file_system_of(path, *st)) {
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", path);
    fd = open(self, read_flags);
    // Without /proc the name is opened again; the caller's check of the
    // identity turns away whatever isn't the file looked at.
    if (fd < 0 && errno == ENOENT) fd = openat(folder_fd, name, read_flags);
  }
  checked_close(path);
  return fd;
#else
  if (fstatat(folder_fd, name, st, 0) != 0 || !is_regular(*st) || !may_follow(link, *st)) return -1;
  return openat(folder_fd, name, read_flags);
#endif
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
  std::vector<int> signals(std::begin(cleanup_signals), std::end(cleanup_signals));
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) signals.push_back(sig);
#endif
  sigemptyset(&cleanup_set);
  for (int sig : signals) sigaddset(&cleanup_set, sig);
  for (int sig : signals) {
    struct sigaction old_action;
    if (sigaction(sig, nullptr, &old_action) != 0) continue;
    if (old_action.sa_handler == SIG_IGN) continue;  // nohup and the like
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_cleanup_signal;
    action.sa_mask = cleanup_set;
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
  }
  for (size_t i = 0; i < sizeof fault_signals / sizeof *fault_signals; ++i) {
    if (sigaction(fault_signals[i], nullptr, &fault_actions[i]) != 0) continue;
    if (!(fault_actions[i].sa_flags & SA_SIGINFO) && fault_actions[i].sa_handler == SIG_IGN) continue;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_fault_signal;
    action.sa_mask = cleanup_set;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigaction(fault_signals[i], &action, nullptr);
  }
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

bool write_standard_output(const char* text, size_t size) {
  return fwrite(text, 1, size, stdout) == size;
}

bool output_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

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

namespace {

// A folder's entries as it was first listed, for every pattern of the run
// that names it: one listing however many names the shell expanded, and no
// MEL file that an earlier pattern wrote ever taken for an entry.
struct listed_entry {
  std::string name;
  unsigned char type;  // as the listing gave it (DT_DIR, DT_LNK, ...)
};

struct folder_listing_cache {
  std::vector<listed_entry> entries;  // in byte order of their names
  // Each name with its ASCII letters in lower case, with its entry's
  // index: a pattern without wildcards (a name the shell expanded) is
  // found by a look-up, not a pass over the folder.
  std::vector<std::pair<std::string, size_t>> by_folded_name;
};

// By the folder's identity: a folder let go and opened again by a later
// pattern is not listed again.
std::map<std::pair<uint64_t, uint64_t>, folder_listing_cache> listings;

std::string folded(const char* name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Lists the folder into `cache`. Returns false when the listing fails.
bool list_folder(int folder_fd, folder_listing_cache* cache) {
  // A listing of its own, from the first entry: the held descriptor's
  // position is never moved.
  int fd = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  folder_listing listing{fdopendir(fd)};
  if (!listing.dir) {
    checked_close(fd);
    return false;
  }
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(listing.dir);
    if (!entry) break;
    unsigned char type = 0;
#ifdef DT_DIR
    type = entry->d_type;
#endif
    cache->entries.push_back(listed_entry{entry->d_name, type});
  }
  // A listing cut short by an error is a failed search, not a short folder.
  if (errno != 0) return false;
  std::sort(cache->entries.begin(), cache->entries.end(),
            [](const listed_entry& a, const listed_entry& b) { return a.name < b.name; });
  for (size_t i = 0; i < cache->entries.size(); ++i) {
    cache->by_folded_name.emplace_back(folded(cache->entries[i].name.c_str()), i);
  }
  std::sort(cache->by_folded_name.begin(), cache->by_folded_name.end());
  return true;
}

bool is_folder_entry(int folder_fd, const listed_entry& entry) {
#ifdef DT_DIR
  if (entry.type == DT_DIR) return true;
  if (entry.type != DT_UNKNOWN && entry.type != DT_LNK) return false;
#endif
  // A link to a folder is a folder, as the Windows search reports it.
  struct stat st;
  return fstatat(folder_fd, entry.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int open_folder(const char* folder, folder_handle* opened) {
  opened->handle = -1;
  opened->path.clear();
  int fd = open(folder_to_open(folder), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    checked_close(fd);
    return -1;
  }
  opened->handle = fd;
  opened->identity = identity_from(st);
  return 0;
}

void close_folder(folder_handle* folder) {
  if (folder->handle >= 0) checked_close(static_cast<int>(folder->handle));
  folder->handle = -1;
}

bool find_entries(const folder_handle& folder, const char* name_pattern,
                  std::vector<folder_entry>* entries) {
  entries->clear();
  int folder_fd = static_cast<int>(folder.handle);
  std::pair<uint64_t, uint64_t> key(folder.identity.volume, folder.identity.index);
  auto cached = listings.find(key);
  if (cached == listings.end()) {
    folder_listing_cache cache;
    if (!list_folder(folder_fd, &cache)) return false;
    cached = listings.emplace(key, std::move(cache)).first;
  }
  const folder_listing_cache& cache = cached->second;
  std::vector<size_t> matched;
  if (strpbrk(name_pattern, "*?") == nullptr) {
    auto range = std::equal_range(
        cache.by_folded_name.begin(), cache.by_folded_name.end(),
        std::make_pair(folded(name_pattern), size_t{0}),
        [](const std::pair<std::string, size_t>& a, const std::pair<std::string, size_t>& b) {
          return a.first < b.first;
        });
    for (auto it = range.first; it != range.second; ++it) matched.push_back(it->second);
    std::sort(matched.begin(), matched.end());
  } else {
    for (size_t i = 0; i < cache.entries.size(); ++i) {
      if (wildcard_match(name_pattern, cache.entries[i].name.c_str())) matched.push_back(i);
    }
  }
  for (size_t i : matched) {
    const listed_entry& entry = cache.entries[i];
    entries->push_back(folder_entry{entry.name, is_folder_entry(folder_fd, entry), true});
  }
  return !entries->empty();
}

int identity_of(const folder_handle& folder, const char* name, file_identity* id) {
  struct stat st;
  if (fstatat(static_cast<int>(folder.handle), name, &st, 0) != 0) {
    return (errno == ENOENT || errno == ENOTDIR) ? 0 : -1;
  }
  *id = identity_from(st);
  return 1;
}

int open_input(const folder_handle& folder, const char* name, input_file* in, file_state* state) {
  int folder_fd = static_cast<int>(folder.handle);
  struct stat entry, st;
  if (fstatat(folder_fd, name, &entry, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  int fd;
  if (S_ISLNK(entry.st_mode)) {
    fd = open_through_link(folder_fd, name, entry, &st);
  } else if (is_regular(entry) && !on_kernel_file_system(folder_fd, name, entry)) {
    st = entry;
    // O_NONBLOCK: should a FIFO take the file's place meanwhile, the open
    // doesn't wait for a writer, and the check below turns it away. The
    // flag stays: Linux ignores it for a regular file, and a file system
    // of a user's own (FUSE) that doesn't has it cleared at its first
    // refusal.
    fd = openat(folder_fd, name, read_flags | O_NOFOLLOW);
  } else {
    return -1;
  }
  if (fd < 0) return -1;
  struct stat opened;
  // Only the file that was looked at: a link or file put in its place
  // between the look and the open is turned away.
  if (fstat(fd, &opened) != 0 || !is_regular(opened) ||
      !same_file(identity_from(opened), identity_from(st))) {
    checked_close(fd);
    return -1;
  }
  in->handle = fd;
  in->mode = static_cast<uint32_t>(opened.st_mode);
  in->owner = static_cast<uint32_t>(opened.st_uid);
  in->group = static_cast<uint32_t>(opened.st_gid);
  *state = state_from(opened);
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

// The mode of a MEL file: what a new file gets (0666 less the umask, which
// the kernel applies), never more than the WAV file's own read and write
// bits, so a private recording never becomes readable by others.
mode_t mode_for(const input_file& wav) { return static_cast<mode_t>(0666 & wav.mode); }

// Gives the new file `st` describes the WAV file's owner and group where
// korven may. A group that isn't the WAV file's (the user's own, or a
// set-group-ID folder's) loses its permission bits, so that no one sees
// the MEL file who couldn't see the WAV file. Returns 1 when the file
// belongs to the WAV file's owner, 0 when it can't be given to them, -1 on
// an error.
int give_owner(int fd, struct stat* st, const input_file& wav) {
  uid_t owner = static_cast<uid_t>(wav.owner);
  gid_t group = static_cast<gid_t>(wav.group);
  if (st->st_uid == owner && st->st_gid == group) return 1;
  if (fchown(fd, owner, group) != 0 && st->st_gid != group) {
    // Not root: the group alone, where it is one of the user's.
    if (fchown(fd, static_cast<uid_t>(-1), group) != 0) {
      // The group's bits go below.
    }
  }
  if (fstat(fd, st) != 0) return -1;
  // A file system with no modes of its own files (FAT) refuses the change:
  // its files all show what its mount gives them.
  if (st->st_gid != group && (st->st_mode & 070) != 0 &&
      fchmod(fd, static_cast<mode_t>(st->st_mode & 0707)) != 0 && errno != EPERM &&
      errno != EOPNOTSUPP) {
    return -1;
  }
  return st->st_uid == owner ? 1 : 0;
}

}  // namespace

size_t folders_to_hold() {
  // A quarter of the descriptors, the rest left for the files of a
  // conversion, the copy's pipe and a round of flushes; 64 at most.
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 64;
  rlim_t quarter = limit.rlim_cur / 4;
  return quarter < 1 ? 1 : quarter > 64 ? 64 : static_cast<size_t>(quarter);
}

int create_output(const folder_handle& folder, input_file* wav, output_file* out) {
  static unsigned serial = 0;
  static const unsigned long pid = static_cast<unsigned long>(getpid());
  out->open = false;
  out->folder = &folder;
  out->temp_name.clear();
  int folder_fd = static_cast<int>(folder.handle);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[64];
    if (!make_temporary_name(name, sizeof name, pid, serial++)) return -1;
    if (strlen(name) >= sizeof active_temp) return -1;

    // The name is the handler's before the file exists, so an interrupt at
    // any moment finds what it must remove, and no signal is held back. One
    // that comes before the open finds no file of that name, or a leftover
    // of an earlier korven of the same process ID that was killed.
    temp_active = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    memcpy(active_temp, name, strlen(name) + 1);
    active_folder = folder_fd;
    active_file = -1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    temp_active = 1;
    int fd = openat(folder_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC,
                    mode_for(*wav));
    int open_errno = errno;
    if (fd < 0) {
      temp_active = 0;  // whatever has the name is not ours
      if (open_errno != EEXIST) return -1;
      continue;
    }
    active_file = fd;
    out->handle = fd;
    out->open = true;
    out->temp_name = name;
    // Before any sample is written: the owner and group, where they differ.
    struct stat st;
    int owner = fstat(fd, &st) == 0 ? give_owner(fd, &st, *wav) : -1;
    if (owner < 0) {
      discard_output(out);
      return -1;
    }
    out->identity = identity_from(st);
    out->owner_matches = owner == 1;
    out->flush_failed = false;
    return 0;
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

namespace {

// Renames the temporary file over `final_name` only when nothing has that
// name. Returns 0, 1 when something has, or -1 on another error. Where the
// kernel or the file system can't tell in the rename itself, a look first
// tells.
int rename_if_new(int folder_fd, const char* temp_name, const char* final_name) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (renameat2(folder_fd, temp_name, folder_fd, final_name, RENAME_NOREPLACE) == 0) return 0;
  if (errno == EEXIST) return 1;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
#endif
  struct stat existing;
  if (fstatat(folder_fd, final_name, &existing, AT_SYMLINK_NOFOLLOW) == 0) return 1;
  return renameat(folder_fd, temp_name, folder_fd, final_name) == 0 ? 0 : -1;
}

}  // namespace

namespace {

// Opens a written file only to flush it. fsync works through a descriptor
// of either kind, and a MEL file that the umask made write-only can't be
// read.
int open_to_flush(int folder_fd, const char* name) {
  const int flags = O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(folder_fd, name, O_RDONLY | flags);
  if (fd < 0 && errno == EACCES) fd = openat(folder_fd, name, O_WRONLY | flags);
  return fd;
}

// Flushes the file `name` in the folder, when it is still the file
// `identity`. Returns 0, or -1.
int flush_written(int folder_fd, const char* name, const file_identity& identity) {
  int fd = open_to_flush(folder_fd, name);
  if (fd < 0) return -1;
  struct stat st;
  int synced = fstat(fd, &st) == 0 && same_file(identity_from(st), identity) ? fsync(fd) : -1;
  return checked_close(fd) == 0 && synced == 0 ? 0 : -1;
}

// Renames over an existing file. Where the file system has no journal to
// make a rename one step (FAT), the folder entry that the renamed file
// takes over is written with that file, and the old file's clusters are
// freed as soon as its last reference goes: those writes may reach the
// disk before the entry that no longer names them, and a power cut then
// leaves the name with clusters that belong to no file. So the old file is
// held until the renamed file and the folder are on stable storage; should
// that flush fail, `flush_failed` is set. Returns 0, or -1.
int replace_in_order(int folder_fd, const char* temp_name, const char* final_name,
                     const file_identity& renamed_file, bool* flush_failed) {
  int old = -1;
#if defined(__linux__) && defined(O_PATH)
  struct statfs system;
  if (fstatfs(folder_fd, &system) == 0 &&
      !renames_in_one_step(static_cast<unsigned long>(system.f_type))) {
    old = openat(folder_fd, final_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  }
#endif
  int renamed = renameat(folder_fd, temp_name, folder_fd, final_name) == 0 ? 0 : -1;
  if (old >= 0) {
    if (renamed == 0) {
      // A failure here is told once, and a later flush of the same files
      // would find nothing left to report: it is recorded now.
      bool synced = flush_written(folder_fd, final_name, renamed_file) == 0;
      if (fsync(folder_fd) != 0) synced = false;
      if (!synced) *flush_failed = true;
    }
    checked_close(old);
  }
  return renamed;
}

}  // namespace

commit_result commit_output(output_file* out, const char* final_name) {
  int folder_fd = static_cast<int>(out->folder->handle);
  int fd = static_cast<int>(out->handle);
  out->open = false;
  active_file = -1;
  if (checked_close(fd) != 0) return commit_write_failed;
  // An interrupt between the rename and the end of the temporary name's
  // record finds no file of that name left: nothing lost.
  const char* temp_name = out->temp_name.c_str();
  int renamed = rename_if_new(folder_fd, temp_name, final_name);
  if (renamed == 1) {
    // A MEL file that replaces another is on stable storage before the
    // rename: otherwise a power cut soon after may leave the name with
    // neither the old file nor the new one. A new name costs nothing more.
    if (flush_written(folder_fd, temp_name, out->identity) != 0) return commit_write_failed;
    renamed = replace_in_order(folder_fd, temp_name, final_name, out->identity, &out->flush_failed);
  }
  if (renamed != 0) return commit_rename_failed;
  temp_active = 0;
  out->temp_name.clear();
  return commit_done;
}

namespace {

// Gives back the bytes of a temporary file that can't be removed, through a
// new descriptor when the file is closed already, and only when its name
// still refers to it.
void empty_temporary(output_file* out) {
  int fd = static_cast<int>(out->handle);
  if (!out->open) {
    fd = openat(static_cast<int>(out->folder->handle), out->temp_name.c_str(),
                O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && is_regular(st) && same_file(identity_from(st), out->identity)) {
    if (ftruncate(fd, 0) != 0) {
      // Nothing more can be done for it.
    }
  }
  if (!out->open) checked_close(fd);
}

}  // namespace

void discard_output(output_file* out) {
  if (!out->temp_name.empty()) {
    if (unlinkat(static_cast<int>(out->folder->handle), out->temp_name.c_str(), 0) != 0 &&
        errno != ENOENT) {
      empty_temporary(out);
    }
    temp_active = 0;
    out->temp_name.clear();
  }
  if (out->open) {
    out->open = false;
    active_file = -1;
    checked_close(static_cast<int>(out->handle));
  }
}

namespace {

// Flushes everything on the folder's file system at once: each MEL file's
// data, inode and folder entry among it, for one journal commit and one
// cache flush of the device per group instead of one each per file. The
// folder's descriptor was opened before its first MEL file was written, so
// that no other program's syncfs can have taken a writeback error first.
// Returns 0, 1 when this system can't do so (the caller flushes file by
// file), or -1 on an error.
int sync_file_system(int folder_fd) {
#if defined(__linux__)
  static bool usable = [] {
    struct utsname system;
    return uname(&system) == 0 && syncfs_reports_errors(system.release);
  }();
  if (!usable) return 1;
  struct statfs system;
  if (fstatfs(folder_fd, &system) != 0 ||
      !syncfs_covers(static_cast<unsigned long>(system.f_type))) {
    return 1;
  }
  if (syncfs(folder_fd) != 0) {
    if (errno != ENOSYS && errno != EPERM) return -1;
    // Refused, as a sandbox may: not an error of the data.
    usable = false;
    return 1;
  }
  return 0;
#else
  (void)folder_fd;
  return 1;
#endif
}

// The files flushed together: bounded, so that a group never needs more
// descriptors than a low limit leaves.
const size_t max_flushed_together = 64;

// Flushes `files` one round of descriptors at a time. Every file's
// writeback in a round is started before the first fsync waits, so the
// first fsync's journal commit takes in the blocks of all of them and the
// others find little left to do. A name that now refers to another file
// than the one written is passed over. Returns 0, or -1.
int flush_files(int folder_fd, const std::vector<written_file>& files) {
  size_t next = 0;
  int result = 0;
  while (next < files.size() && result == 0) {
    int open_files[max_flushed_together];
    size_t count = 0;
    while (next < files.size() && count < max_flushed_together) {
      // Only a MEL file this run wrote is opened: a link, FIFO or another
      // file put under its name is passed over, and its WAV file kept by
      // the check of its MEL name.
      struct stat named;
      if (fstatat(folder_fd, files[next].name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
          result = -1;
          break;
        }
        ++next;
        continue;
      }
      if (!is_regular(named) || !same_file(identity_from(named), files[next].identity)) {
        ++next;
        continue;
      }
      int fd = open_to_flush(folder_fd, files[next].name.c_str());
      if (fd < 0 && errno == EMFILE && count > 0) break;  // flush these, then go on
      if (fd < 0 && errno != ENOENT && errno != ELOOP) {
        result = -1;
        break;
      }
      ++next;
      struct stat st;
      if (fd >= 0 && (fstat(fd, &st) != 0 || !same_file(identity_from(st), files[next - 1].identity))) {
        checked_close(fd);
        continue;
      }
      if (fd >= 0) open_files[count++] = fd;
    }
    for (size_t i = 0; i < count; ++i) start_writeback(open_files[i]);
    for (size_t i = 0; i < count; ++i) {
      if (fsync(open_files[i]) != 0) result = -1;
    }
    for (size_t i = 0; i < count; ++i) {
      if (checked_close(open_files[i]) != 0) result = -1;
    }
  }
  return result;
}

}  // namespace

int make_durable(const folder_handle& folder, const std::vector<written_file>& files) {
  int folder_fd = static_cast<int>(folder.handle);
  int synced = sync_file_system(folder_fd);
  if (synced != 1) return synced;
  if (flush_files(folder_fd, files) != 0) return -1;
  // The folder's entries: the renames that put the MEL files in place.
  return fsync(folder_fd) == 0 ? 0 : -1;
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

delete_outcome delete_unchanged(const folder_handle& folder, const char* name,
                                const file_state& state, file_state* after) {
  int folder_fd = static_cast<int>(folder.handle);
  // Look first: whatever stands under the name now is opened only when it
  // is the file that was read. A link that points elsewhere, a device or a
  // FIFO put in its place is never opened.
  struct stat entry, st;
  if (fstatat(folder_fd, name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    return (errno == ENOENT || errno == ENOTDIR) ? wav_gone : wav_not_deleted;
  }
  int fd;
  if (S_ISLNK(entry.st_mode)) {
    fd = open_through_link(folder_fd, name, entry, &st);
    if (fd < 0) return wav_changed;  // it leads elsewhere now, or nowhere
    if (!same_file(identity_from(st), state.identity)) {
      checked_close(fd);
      return wav_changed;
    }
  } else {
    if (!is_regular(entry) || !same_file(identity_from(entry), state.identity)) return wav_changed;
    st = entry;
    fd = openat(folder_fd, name, read_flags | O_NOFOLLOW);
  }
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return wav_gone;
    if (errno == ELOOP) return wav_changed;  // a link took its place just now
    // Unreadable now: a change of mode shows in the change time.
    return same_state(state_from(st), state) ? wav_not_deleted : wav_changed;
  }
  delete_outcome outcome = wav_deleted;
  struct stat opened;
  if (fstat(fd, &opened) != 0) {
    outcome = wav_not_deleted;
  } else if (!same_state(state_from(opened), state)) {
    outcome = wav_changed;
  } else if (!no_writers(fd)) {
    outcome = wav_busy;
  } else if (unlinkat(folder_fd, name, 0) != 0) {
    outcome = errno == ENOENT ? wav_gone : wav_not_deleted;
  } else {
    // Its other names now show one link fewer and a new change time.
    *after = state;
    if (opened.st_nlink > 1 && fstat(fd, &opened) == 0) *after = state_from(opened);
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
