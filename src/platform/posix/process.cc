// The process: start-up, the standard descriptors, the signals and the
// interrupt's record of what to remove, the arguments, standard output and
// the pause.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <iterator>

#include "platform/platform.h"
#include "platform/posix/posix.h"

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

void handle_cleanup_signals() {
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
}

void handle_fault_signals() {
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

}  // namespace

bool watch_temporary(int folder_fd, const char* name) {
  size_t size = strlen(name) + 1;
  if (size > sizeof active_temp) return false;
  temp_active = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  memcpy(active_temp, name, size);
  active_folder = folder_fd;
  active_file = -1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  temp_active = 1;
  return true;
}

void watch_temporary_file(int fd) { active_file = fd; }

void forget_temporary() {
  temp_active = 0;
  active_file = -1;
}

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
  handle_cleanup_signals();
  handle_fault_signals();
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

bool write_standard_output(const char* text, size_t size) {
  return fwrite(text, 1, size, stdout) == size;
}

bool output_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

bool flush_standard_output() { return fflush(stdout) != EOF; }

void pause_for_key() {
  static const char prompt[] = "Press any key to continue . . . ";
  // A failed prompt changes nothing: the key is waited for all the same.
  if (write_standard_output(prompt, sizeof prompt - 1)) flush_standard_output();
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
  if (write_standard_output("\n", 1)) flush_standard_output();
}
