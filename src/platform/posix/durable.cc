// Flushing and what -R needs for a deletion: the files this run wrote, put
// on stable storage a group at a time (and before any flush of their
// folder where it writes its entries apart from its files'), the check
// that no program writes a WAV file, and the deletion of a WAV file that
// is still the one read.

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "platform/linux_rules.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"

namespace {

// The MEL files put in place under new names since their folder was last
// flushed, where its file system writes a folder's entries apart from its
// files' (one not trusted to rename in one step: udf, FAT, FUSE), or names
// and sizes apart from data (btrfs, f2fs). The flushes that a replacement
// takes there would otherwise put a new name on the disk before the file
// it leads to, and a power cut then leave the name leading to whatever the
// disk held there: another file's freed entry and blocks, or (btrfs, f2fs)
// nothing, or zeros, under the file's full size. They are flushed first.
struct placed_file {
  file_identity folder;
  std::string name;
  file_identity identity;
};

std::vector<placed_file> placed;

// The placed files whose flush before a replacement failed. An error is
// told once: the group's flush of the same files would find nothing left
// to report, and so takes none of these for durable.
std::vector<placed_file> placed_failed;

// The folders whose new names are noted, all through one inotify
// descriptor, held to the end of the run.
struct watched_folder {
  file_identity folder;
  int watch;
  bool lost;  // some names made since the last look were dropped
  std::vector<std::string> names;  // made since the last look
};

std::vector<watched_folder> watched;
int watch_fd = -1;
bool watching_refused = false;

watched_folder* watched_entry(const file_identity& folder) {
  for (watched_folder& w : watched) {
    if (same_file(w.folder, folder)) return &w;
  }
  return nullptr;
}

// Whether a descriptor more, for the run's whole length, leaves what a
// low limit needs for the conversions, the folders held and the flushes.
bool descriptor_to_spare() {
  struct rlimit limit;
  return getrlimit(RLIMIT_NOFILE, &limit) == 0 && (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 64);
}

#if defined(__linux__)
// Reads every event waiting and notes each name with its folder's.
void read_events() {
  alignas(struct inotify_event) char buffer[64 * 1024];
  for (;;) {
    ssize_t n = read(watch_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 || errno != EAGAIN) {
        for (watched_folder& w : watched) w.lost = true;
      }
      return;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const struct inotify_event* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        for (watched_folder& w : watched) w.lost = true;
        continue;
      }
      for (watched_folder& w : watched) {
        if (w.watch != event->wd) continue;
        if (event->mask & IN_IGNORED) {
          // The folder is gone, or its file system unmounted.
          w.lost = true;
          w.watch = -1;
        } else if (event->len > 0) {
          w.names.push_back(event->name);
        }
      }
    }
  }
}
#endif

// Asks the kernel to start writing the file's dirty pages now, without
// waiting for them. Only a hint: the fsync that follows is what counts.
void start_writeback(int fd) {
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
  sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

// Writes the file's dirty pages and waits until they are written, its
// inode left alone. The fsync that follows is what counts for errors.
void write_data(int fd) {
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
  sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
#else
  (void)fd;
#endif
}

// Whether a flush of one file or folder of `folder` may write other files'
// names and sizes apart from their data (writes_names_apart_from_data).
bool names_apart(const folder_handle& folder) {
#if defined(__linux__)
  return writes_names_apart_from_data(static_cast<unsigned long>(folder.file_system));
#else
  (void)folder;
  return false;
#endif
}

#if defined(__linux__)
// Whether syncfs reports what it failed to write here: -1 until asked.
int syncfs_trusted = -1;
#endif

// Whether one syncfs may flush the folder's whole file system for a group.
bool syncfs_usable(const folder_handle& folder) {
#if defined(__linux__)
  if (syncfs_trusted < 0) {
    struct utsname system;
    syncfs_trusted = uname(&system) == 0 && syncfs_reports_errors(system.release);
  }
  return syncfs_trusted == 1 && syncfs_covers(static_cast<unsigned long>(folder.file_system));
#else
  (void)folder;
  return false;
#endif
}

// What a syncfs that ended with `error` (0 for none) says: 0, 1 when it
// was refused, as a sandbox may (not an error of the data: from then on
// every group is flushed file by file), or -1.
int syncfs_outcome(int error) {
  if (error == 0) return 0;
  if (error != ENOSYS && error != EPERM) return -1;
#if defined(__linux__)
  syncfs_trusted = 0;
#endif
  return 1;
}

// The flush of a folder's file system started ahead of its group's
// deletions, on a thread of its own while the run goes on converting: its
// journal commit and the device's cache flush are a wait for the disk,
// which the next group's conversions fill. It covers the MEL files put in
// place before it started, and no other. One runs at a time, and no other
// syncfs beside it: a writeback error is told once to a descriptor, and
// two flushes through one would race for it. It is the flush of that very
// descriptor: another handle of the same folder, opened for a later
// pattern and closed, is not it.
struct background_flush {
  enum { idle, running, ended } state = idle;
  pthread_t thread;
  file_identity folder;
  int fd = -1;
  int error = 0;  // written by the thread alone, read once it is joined
  std::atomic<bool> done{false};  // set by the thread once `error` is written
};

background_flush background;

// The folders whose next group's flush counts as failed. A flush beside
// the conversions that reported an error may have reported the error of a
// MEL file written while it ran, one of the next group's: the kernel tells
// a descriptor of each error once, and the next flush would say nothing of
// it. So that group's WAV files are kept too.
std::vector<file_identity> failed_beside;

// Records that the flush beside `folder`'s conversions, now ended, failed.
void note_failed_beside(const file_identity& folder) {
  for (const file_identity& known : failed_beside) {
    if (same_file(known, folder)) return;
  }
  failed_beside.push_back(folder);
}

// Whether `folder`'s group must count as not flushed, which it then does
// no longer.
bool take_failed_beside(const file_identity& folder) {
  for (auto it = failed_beside.begin(); it != failed_beside.end(); ++it) {
    if (same_file(*it, folder)) {
      failed_beside.erase(it);
      return true;
    }
  }
  return false;
}

// Starts `run` on a thread of its own with every signal blocked, so that
// each goes to the thread that converts, whose handlers know what to
// remove. Returns false when no thread could be had.
bool start_quiet_thread(pthread_t* thread, void* (*run)(void*), void* argument) {
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  bool started = pthread_create(thread, nullptr, run, argument) == 0;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}

void* run_syncfs(void* flush) {
  background_flush* self = static_cast<background_flush*>(flush);
#if defined(__linux__)
  self->error = syncfs(self->fd) == 0 ? 0 : errno;
#endif
  self->done.store(true, std::memory_order_release);
  return nullptr;
}

// Waits for the background flush to end, when one runs.
void wait_background() {
  if (background.state != background_flush::running) return;
  pthread_join(background.thread, nullptr);
  background.state = background_flush::ended;
}

// Takes the result of the background flush, which has started: waits for
// it, forgets it, and returns what sync_file_system() would have. A failure
// is noted for its folder's next group.
int take_background() {
  wait_background();
  background.state = background_flush::idle;
  int synced = syncfs_outcome(background.error);
  if (synced == -1) note_failed_beside(background.folder);
  return synced;
}

// Flushes everything on the folder's file system at once: each MEL file's
// data, inode and folder entry among it, for one journal commit and one
// cache flush of the device per group instead of one each per file. The
// folder's descriptor was opened before its first MEL file was written, so
// that no other program's syncfs can have taken a writeback error first.
// Returns 0, 1 when this system can't do so (the caller flushes file by
// file), or -1 on an error.
int sync_file_system(const folder_handle& folder) {
  if (!syncfs_usable(folder)) return 1;
  wait_background();
#if defined(__linux__)
  return syncfs_outcome(syncfs(fd_of(folder.handle)) == 0 ? 0 : errno);
#else
  return 1;
#endif
}

// The files flushed together: bounded, so that a group never needs more
// descriptors than a low limit leaves.
const size_t max_flushed_together = 64;

// Flushes `files` one round of descriptors at a time. Every file's
// writeback in a round is started before the first fsync waits, so the
// first fsync's journal commit takes in the blocks of all of them and the
// others find little left to do. With `data_first`, where a flush of one
// file may write the names and sizes of the others, every file's data is
// written, and waited for, before the first fsync. A name that now holds
// another file than the one written (a link, a FIFO, another file) is
// passed over, and its WAV file kept by the check of its MEL name. Sets
// each file's `durable`; one that can't be opened or flushed is not.
// Returns 0 when every one is durable, -1 otherwise.
int flush_files(int folder_fd, std::vector<written_file>* files, bool data_first) {
  size_t next = 0;
  int result = 0;
  while (next < files->size()) {
    int open_files[max_flushed_together];
    written_file* flushed[max_flushed_together];
    size_t count = 0;
    while (next < files->size() && count < max_flushed_together) {
      written_file& file = (*files)[next];
      int fd;
      int found = open_written(folder_fd, file.name.c_str(), file.identity, false, &fd);
      if (found < 0 && errno == EMFILE && count > 0) break;  // flush these, then go on
      ++next;
      file.durable = found == 0;
      file.passed_over = found == 0;
      if (found < 0) result = -1;
      if (found == 1) {
        open_files[count] = fd;
        flushed[count++] = &file;
      }
    }
    for (size_t i = 0; i < count; ++i) start_writeback(open_files[i]);
    if (data_first) {
      for (size_t i = 0; i < count; ++i) write_data(open_files[i]);
    }
    for (size_t i = 0; i < count; ++i) {
      bool synced = fsync(open_files[i]) == 0;
      bool closed = checked_close(open_files[i]) == 0;
      flushed[i]->durable = synced && closed;
      if (!flushed[i]->durable) result = -1;
    }
  }
  return result;
}

// Returns false when some program has the file open for writing. Linux tells
// through a read lease, which can't be had while any writer holds the file.
// Where no lease can be had for another reason (NFS, FUSE, another user's
// file), nothing is known, and true is returned. The lease is held until
// `fd` is closed, right after the deletion or, for a kept descriptor, on
// the closing thread soon after: a writer's open of another name of the
// file waits that long, and the SIGIO it sends is ignored.
bool no_writers(int fd) {
#if defined(__linux__) && defined(F_SETLEASE)
  return fcntl(fd, F_SETLEASE, F_RDLCK) == 0 || errno != EAGAIN;
#else
  (void)fd;
  return true;
#endif
}

// Whether a look at a name that showed `st` found the file written.
bool is_written(const struct stat& st, const file_identity& identity) {
  return is_regular(st) && same_file(identity_from(st), identity);
}

// The checks and the deletion of a WAV file whose name showed `now` and
// whose descriptor `fd` is that very file.
delete_outcome delete_opened(int folder_fd, const char* name, int fd, const struct stat& now,
                             const file_state& state, file_state* after) {
  struct stat opened = now;
  if (!same_state(state_from(opened), state)) return wav_changed;
  if (!no_writers(fd)) return wav_busy;
  if (unlinkat(folder_fd, name, 0) != 0) return errno == ENOENT ? wav_gone : wav_not_deleted;
  // Its other names now show one link fewer and a new change time.
  *after = state;
  if (opened.st_nlink > 1 && fstat(fd, &opened) == 0) *after = state_from(opened);
  return wav_deleted;
}

// The descriptors of deleted WAV files, closed on a thread of their own.
// The close of a deleted file's last descriptor is where its blocks are
// freed (on ext4 with a discard the close waits for): many times what the
// deletion's checks cost, and work the next conversions needn't wait for.
// Only descriptors kept from a conversion come here, so that the queue
// holds no more than the run may keep open (inputs_to_keep). Plain data
// alone, so that nothing of it is destroyed at the exit while the thread
// may still run.
struct closer_queue {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t more = PTHREAD_COND_INITIALIZER;  // a descriptor queued, or the end
  int fds[2048];
  size_t head = 0;  // the next to close
  size_t tail = 0;  // past the last queued
  std::atomic<size_t> open{0};  // queued, or being closed: asked of every conversion, without the lock
  bool running = false;
  bool ending = false;
  bool refused = false;  // no thread could be had: each is closed at once
  pthread_t thread;
};

closer_queue closing;
const size_t closing_room = sizeof closing.fds / sizeof closing.fds[0];

void* run_closer(void*) {
  pthread_mutex_lock(&closing.lock);
  for (;;) {
    while (closing.head == closing.tail && !closing.ending) pthread_cond_wait(&closing.more, &closing.lock);
    if (closing.head == closing.tail) break;  // none left, and the run is ending
    int fd = closing.fds[closing.head++ % closing_room];
    pthread_mutex_unlock(&closing.lock);
    checked_close(fd);  // an input's: nothing to learn from its close
    closing.open.fetch_sub(1, std::memory_order_relaxed);
    pthread_mutex_lock(&closing.lock);
  }
  pthread_mutex_unlock(&closing.lock);
  return nullptr;
}

// Closes `fd`, a deleted WAV file's kept descriptor, on the closing thread,
// or at once where there is none.
void close_deleted(int fd) {
  pthread_mutex_lock(&closing.lock);
  if (!closing.running && !closing.refused) {
    closing.running = start_quiet_thread(&closing.thread, run_closer, nullptr);
    closing.refused = !closing.running;
  }
  bool queued = closing.running && closing.tail - closing.head < closing_room;
  if (queued) {
    closing.fds[closing.tail++ % closing_room] = fd;
    closing.open.fetch_add(1, std::memory_order_relaxed);
    pthread_cond_signal(&closing.more);
  }
  pthread_mutex_unlock(&closing.lock);
  if (!queued) checked_close(fd);
}

}  // namespace

bool holds_written(const folder_handle& folder, const written_file& file) {
  struct stat st;
  return name_holds(fd_of(folder.handle), file.name.c_str(), &st) == 1 && is_written(st, file.identity);
}

int open_written(int folder_fd, const char* name, const file_identity& identity, bool to_truncate,
                 int* fd) {
  struct stat st;
  int found = name_holds(folder_fd, name, &st);
  if (found != 1) return found;
  if (!is_written(st, identity)) return 0;
  // fsync works through a descriptor of either kind, and a MEL file that
  // the umask made write-only can't be read.
  const int flags = O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  *fd = to_truncate ? -1 : openat(folder_fd, name, O_RDONLY | flags);
  if (*fd < 0 && (to_truncate || errno == EACCES)) *fd = openat(folder_fd, name, O_WRONLY | flags);
  if (*fd < 0) return errno == ENOENT || errno == ELOOP ? 0 : -1;  // it went just now
  if (fstat(*fd, &st) == 0 && is_written(st, identity)) return 1;
  checked_close(*fd);
  return 0;
}

int flush_written(int folder_fd, const char* name, const file_identity& identity) {
  int fd;
  if (open_written(folder_fd, name, identity, false, &fd) != 1) return -1;
  int synced = fsync(fd);
  return checked_close(fd) == 0 && synced == 0 ? 0 : -1;
}

namespace {

// Forgets the placed files of `folder` that `files` flushed: a MEL file
// whose WAV file is kept is in no group, and waits, placed, for the next
// flush of its folder that covers it.
void forget_flushed(const file_identity& folder, const std::vector<written_file>& files) {
  auto flushed = [&](const placed_file& placed_one) {
    if (!same_file(placed_one.folder, folder)) return false;
    return std::any_of(files.begin(), files.end(), [&](const written_file& file) {
      return file.durable && same_file(file.identity, placed_one.identity);
    });
  };
  placed.erase(std::remove_if(placed.begin(), placed.end(), flushed), placed.end());
}

// make_durable() but for the failures flush_placed() saw.
int flush_group(const folder_handle& folder, std::vector<written_file>* files) {
  int folder_fd = fd_of(folder.handle);
  // A group after a flush beside the conversions that failed.
  bool failed_before = take_failed_beside(folder.identity);
  // The flush started for this group, or one of the file system now.
  int synced;
  bool started = background.state != background_flush::idle && background.fd == folder_fd &&
                 same_file(background.folder, folder.identity);
  if (started) {
    synced = take_background();
  } else {
    synced = sync_file_system(folder);
  }
  if (failed_before) {
    for (written_file& file : *files) file.durable = false;
    return -1;
  }
  if (synced == 1) {
    int flushed = flush_files(folder_fd, files, names_apart(folder));
    // The folder's entries, the renames that put the MEL files in place:
    // without them no file of the group is sure of its name.
    if (fsync(folder_fd) == 0) {
      forget_flushed(folder.identity, *files);
      return flushed;
    }
    synced = -1;
  }
  // A flush beside the conversions runs only where no file waits placed
  // (a file system that renames in one step, and writes no name apart
  // from its data): there is none to forget then.
  if (synced == 0 && !started) forget_placed(folder.identity);
  for (written_file& file : *files) file.durable = synced == 0;
  return synced == 0 ? 0 : -1;
}

}  // namespace

int make_durable(const folder_handle& folder, std::vector<written_file>* files) {
  int result = flush_group(folder, files);
  for (const placed_file& failed : placed_failed) {
    if (!same_file(failed.folder, folder.identity)) continue;
    for (written_file& file : *files) {
      if (same_file(file.identity, failed.identity)) {
        file.durable = false;
        result = -1;
      }
    }
  }
  placed_failed.erase(std::remove_if(placed_failed.begin(), placed_failed.end(),
                                     [&](const placed_file& file) { return same_file(file.folder, folder.identity); }),
                      placed_failed.end());
  return result;
}

bool start_flush(const folder_handle& folder) {
#if defined(__linux__)
  if (background.state != background_flush::idle || !syncfs_usable(folder) ||
      !syncfs_runs_beside_writes(static_cast<unsigned long>(folder.file_system))) {
    return false;
  }
  background.folder = folder.identity;
  background.fd = fd_of(folder.handle);
  background.error = 0;
  background.done.store(false, std::memory_order_relaxed);
  if (!start_quiet_thread(&background.thread, run_syncfs, &background)) return false;
  background.state = background_flush::running;
  return true;
#else
  (void)folder;
  return false;
#endif
}

bool flush_running() {
  return background.state == background_flush::running && !background.done.load(std::memory_order_acquire);
}

void end_flush_of(int folder_fd) {
  if (background.state == background_flush::idle || background.fd != folder_fd) return;
  // Its group is given up: the run is ending. What it may have taken of
  // the next group's errors is not lost for a group of that folder still.
  take_background();
}

size_t inputs_to_keep() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // Two groups' worth: one flushing, one filling.
  const size_t most = 2048;
  if (limit.rlim_cur == RLIM_INFINITY) return most;
  size_t others = 2 * folders_to_hold() + 128;
  if (limit.rlim_cur <= others) return 0;
  return std::min(most, static_cast<size_t>(limit.rlim_cur - others));
}

size_t inputs_closing() { return closing.open.load(std::memory_order_relaxed); }

void end_closing() {
  pthread_mutex_lock(&closing.lock);
  bool running = closing.running;
  closing.ending = true;
  pthread_cond_signal(&closing.more);
  pthread_mutex_unlock(&closing.lock);
  if (running) pthread_join(closing.thread, nullptr);
  closing.running = false;
  closing.ending = false;
}

delete_outcome delete_kept_unchanged(const folder_handle& folder, const char* name, input_file* wav,
                                     const file_state& state, file_state* after) {
  int fd = fd_of(wav->handle);
  int folder_fd = fd_of(folder.handle);
  struct stat now;
  // A regular file of the identity kept is the very file open: what its
  // name shows is its state. A link, or another file, is looked at anew.
  if (name_holds(folder_fd, name, &now) == 1 && is_regular(now) && same_file(identity_from(now), state.identity)) {
    delete_outcome outcome = delete_opened(folder_fd, name, fd, now, state, after);
    if (outcome == wav_deleted) {
      close_deleted(fd);
    } else {
      checked_close(fd);
    }
    return outcome;
  }
  checked_close(fd);
  return delete_unchanged(folder, name, state, after);
}

delete_outcome delete_unchanged(const folder_handle& folder, const char* name,
                                const file_state& state, file_state* after) {
  int folder_fd = fd_of(folder.handle);
  // Whatever stands under the name now is opened only when it is the file
  // that was read. A link that points elsewhere, a device or a FIFO put in
  // its place is never opened.
  int fd;
  struct stat opened;
  switch (open_looked_at(folder, name, &state.identity, &fd, &opened)) {
    case look_opened:
      break;
    case look_nothing:
      return wav_gone;
    case look_other:
      return wav_changed;
    case look_failed:
      return wav_not_deleted;
    case open_failed:
      if (errno == ENOENT || errno == ENOTDIR) return wav_gone;
      if (errno == ELOOP) return wav_changed;  // a link took its place just now
      // Unreadable now: a change of mode shows in the change time.
      return same_state(state_from(opened), state) ? wav_not_deleted : wav_changed;
  }
  delete_outcome outcome = delete_opened(folder_fd, name, fd, opened, state, after);
  checked_close(fd);
  return outcome;
}

bool watch_names(const folder_handle& folder) {
#if defined(__linux__)
  watched_folder* known = watched_entry(folder.identity);
  if (known && known->watch >= 0) {
    known->lost = false;
    known->names.clear();
    return true;
  }
  if (!reports_every_name(static_cast<unsigned long>(folder.file_system))) return false;
  if (watch_fd < 0) {
    if (watching_refused || !descriptor_to_spare()) return false;
    watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_fd < 0) {
      watching_refused = true;
      return false;
    }
  }
  // The folder held, itself: not a path that could lead elsewhere by now.
  char path[64];
  if (!descriptor_path(fd_of(folder.handle), path, sizeof path)) return false;
  int watch = inotify_add_watch(watch_fd, path, IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
  if (watch < 0) return false;
  if (!known) {
    watched.push_back(watched_folder{folder.identity, -1, false, {}});
    known = &watched.back();
  }
  known->watch = watch;
  known->lost = false;
  known->names.clear();
  return true;
#else
  (void)folder;
  return false;
#endif
}

bool names_made_in(const folder_handle& folder, const std::function<void(const char* name)>& take) {
#if defined(__linux__)
  watched_folder* known = watched_entry(folder.identity);
  if (!known || known->watch < 0) return false;
  read_events();
  if (known->lost) {
    known->names.clear();
    return false;
  }
  for (const std::string& name : known->names) take(name.c_str());
  known->names.clear();
  return true;
#else
  (void)folder;
  (void)take;
  return false;
#endif
}

void flush_folder(const folder_handle& folder) {
  // A file system that journals its folders commits a deletion whole or
  // not at all, and frees no block of the deleted file for reuse before
  // that: a power cut there can bring a deleted WAV file back, never take
  // another name. The next group's flush commits these deletions with it.
  if (renames_trusted(folder)) return;
  if (fsync(fd_of(folder.handle)) != 0) {
    // Nothing more can be done: the deletions are made.
  }
}

void note_placed(const output_file& out, const char* name) {
  if (!renames_trusted(*out.folder) || names_apart(*out.folder)) {
    placed.push_back(placed_file{out.folder->identity, name, out.identity});
  }
}

// Flushes the files placed in `folder` since its last flush: with one
// syncfs where it does, as a group's flush (btrfs, f2fs: one journal
// commit or checkpoint instead of one each), else file by file. A failure
// is recorded for the group's flush of the same files.
void flush_placed(const folder_handle& folder) {
  std::vector<written_file> files;
  for (const placed_file& file : placed) {
    if (same_file(file.folder, folder.identity)) files.push_back(written_file{file.name, file.identity, false});
  }
  if (files.empty()) return;
  forget_placed(folder.identity);
  int synced = sync_file_system(folder);
  if (synced == 1) {
    flush_files(fd_of(folder.handle), &files, names_apart(folder));
  } else {
    for (written_file& file : files) file.durable = synced == 0;
  }
  for (const written_file& file : files) {
    if (!file.durable) placed_failed.push_back(placed_file{folder.identity, file.name, file.identity});
  }
}

void forget_placed(const file_identity& folder) {
  placed.erase(std::remove_if(placed.begin(), placed.end(),
                              [&](const placed_file& file) { return same_file(file.folder, folder); }),
               placed.end());
}
