"""The harness of the end-to-end tests: each test module runs the built
korven in temporary folders and checks the exact bytes it prints, its exit
status and the files it leaves behind.

    test_NAME.py --korven PATH [--emulator CMD] [--version V] [unittest options]

With --emulator (wine, for a Windows build) the cases that mean nothing on
Windows are skipped, and lines are expected to end in CR LF. Test modules
read the settings as e2e.KORVEN, e2e.EMULATOR, e2e.WINDOWS and e2e.VERSION,
and find the test helper programs with e2e.helper(NAME).

A test waits for the event it needs, never for the clock: korven held in a
write to a one-page pipe (HeldBatch), inside its copy of a file
(LongConversion, through the hold_splice helper), in a flush under wine
(HeldFlush, the same helper), in a read of its input, or a file's
appearance. Every such wait gives up only after HANG seconds, which
nothing but a hang takes.
"""

import argparse
import fcntl
import os
import shlex
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

# No __pycache__ left in the source tree by the test modules' imports.
sys.dont_write_bytecode = True
# The system's programs (mkfs.*, losetup, useradd) live in /usr/sbin and
# /sbin, which an ordinary user's PATH may lack: found whoever runs the tests.
os.environ["PATH"] = os.pathsep.join(
    [os.environ.get("PATH", "")] + [d for d in ("/usr/sbin", "/sbin")
                                    if d not in os.environ.get("PATH", "").split(os.pathsep)])

KORVEN = None
EMULATOR = []
WINDOWS = False
VERSION = None
HELPERS = None  # the folder of the test helper programs

MEL_HEADER = bytes.fromhex("00000000 22560000 00000000 00000000 01000000 00000000".replace(" ", ""))
USAGE_LINES = [
    "",
    "KORVEN.exe , WAV to MEL batch converter, version {version}",
    "",
    "  Convert files on a folder from WAV to MEL",
    "  Usage: korven FILES [-R] ",
    "  Where: FILES ... files to convert ",
    "         -R    ... to delete WAV files converted (default is to keep)",
    "",
    "  [] means optional parameters",
]
PROMPT = "Press any key to continue . . . "


def posix_only(reason):
    """Skips a test or a class of them on Windows, for `reason`."""
    def decorate(item):
        if isinstance(item, type):
            setup = item.setUp

            def set_up(self):
                if WINDOWS:
                    self.skipTest("POSIX only: " + reason)
                setup(self)
            item.setUp = set_up
            return item

        def run(self, *args):
            if WINDOWS:
                self.skipTest("POSIX only: " + reason)
            return item(self, *args)
        run.__name__ = item.__name__
        return run
    return decorate


def windows_only(reason):
    def decorate(test):
        def run(self, *args):
            if not WINDOWS:
                self.skipTest("Windows only: " + reason)
            return test(self, *args)
        run.__name__ = test.__name__
        return run
    return decorate


def wav_bytes(data_size, data):
    """A canonical 44-byte WAV header declaring data_size, then data."""
    fmt = struct.pack("<4sIHHIIHH", b"fmt ", 16, 1, 1, 22050, 44100, 2, 16)
    return b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE" + fmt + b"data" + struct.pack("<I", data_size) + data


def samples(n, seed=1):
    return bytes((i * 7 + seed) % 251 for i in range(n))


class KorvenTest(unittest.TestCase):
    def setUp(self):
        self._folder = tempfile.TemporaryDirectory(prefix="korven-e2e-")
        self.dir = self._folder.name
        self.nl = "\r\n" if WINDOWS else "\n"

    def tearDown(self):
        self._folder.cleanup()

    # Helpers.
    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, content):
        with open(self.path(name), "wb") as f:
            f.write(content)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def files(self, folder=""):
        return sorted(os.listdir(self.path(folder)))

    def lines(self, *lines):
        return "".join(line + self.nl for line in lines).encode("latin-1")

    def run_korven(self, *args, stdin=subprocess.DEVNULL, timeout=None, preexec=None, cwd=None, prefix=()):
        """Runs korven, after the command `prefix` if any; returns (stdout
        bytes, exit status). Standard error must stay empty whatever happens."""
        proc = subprocess.run(
            EMULATOR + list(prefix) + [KORVEN] + list(args), cwd=cwd or self.dir, stdin=stdin,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout or HANG, preexec_fn=preexec)
        self.assertEqual(proc.stderr, b"", "standard error must stay empty")
        return proc.stdout, proc.returncode

    def converted_lines(self, wav, mel, count):
        return ["Converting %s ..to.. %s" % (wav, mel), "%s ..converted to.. %s Date lenght: %d" % (wav, mel, count)]

    def assert_mel(self, name, data):
        self.assertEqual(self.read(name), MEL_HEADER + data)

    def assert_file_size_limit_fails_one_conversion(self, limit, sample_bytes):
        """Under a file-size limit of `limit` bytes, big.wav (a streamed WAV of
        `sample_bytes`) fails with "cannot be written", its old MEL stays,
        and small.wav after it still converts."""
        import resource
        self.write("big.wav", wav_bytes(0xFFFFFFFF, sample_bytes))
        self.write("big.mel", b"old mel")
        self.write("small.wav", wav_bytes(3, b"sml"))

        def set_limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        out, status = self.run_korven("*.wav", "-R", preexec=set_limit)
        self.assertEqual(out, self.lines("Converting big.wav ..to.. big.mel", "mel big.mel cannot be written",
                                         *self.converted_lines("small.wav", "small.mel", 3)))
        self.assertEqual(status, 0)
        self.assertEqual(self.files(), ["big.mel", "big.wav", "small.mel"])
        self.assertEqual(self.read("big.mel"), b"old mel")



class LongConversion:
    """For a KorvenTest that catches korven in the middle of a long
    conversion. Natively korven is held there, inside its copy of the file,
    until the test lets it go on (release_copy) or a signal ends it; on
    Windows, where the copy is the system's own, the test catches it by its
    temporary file."""

    def write_long_wav(self, data_size):
        """A sparse WAV of 1 GiB: long enough to be caught mid-copy."""
        with open(self.path("long.wav"), "wb") as f:
            f.write(wav_bytes(data_size, b""))
            f.truncate(1 << 30)

    def start_long_conversion(self, *args, preexec=None):
        """Runs korven (by default '*.wav' -R) until it is in the middle of
        long.wav's copy. Returns the process and the lines printed before
        long.wav's."""
        proc = self.start_batch(*args, preexec=preexec)
        return proc, self.catch_long_conversion(proc)

    def start_batch(self, *args, preexec=None, prefix=(), held="long.wav"):
        """Starts korven (by default '*.wav' -R), after the command `prefix`
        if any, its output on a pipe. Where it can be, its copy of the file
        named `held` is held once under way."""
        hold, pass_fds = self.hold_copy(held)
        proc = subprocess.Popen(EMULATOR + hold + list(prefix) + [KORVEN] + list(args or ["*.wav", "-R"]),
                                cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=preexec, pass_fds=pass_fds)
        for fd in pass_fds:
            os.close(fd)
        self.addCleanup(self.stop, proc)
        return proc

    def hold_copy(self, name):
        """What holds the copy of the file `name` where it can be: the
        command to put before korven's (it execs korven in its place), and
        the descriptors to pass it, which the caller closes once korven is
        started. Nothing on Windows."""
        self._hold = None
        if not holds_copies():
            return [], ()
        self._hold, theirs = socket.socketpair()
        self.addCleanup(self._hold.close)
        fd = os.dup(theirs.fileno())
        theirs.close()
        return [helper("hold_splice"), name, str(fd)], (fd,)

    def catch_long_conversion(self, proc, name="long.wav"):
        """Reads proc's lines until the conversion of `name` starts, then
        waits until its copy is held (natively), or its temporary file is
        there. Returns the lines read before."""
        before = []
        mel = name.rsplit(".", 1)[0] + ".mel"
        while True:
            line = proc.stdout.readline()
            if line == self.lines("Converting %s ..to.. %s" % (name, mel)):
                break
            self.assertNotEqual(line, b"", "korven ended before the long conversion")
            before.append(line)
        self.catch_held_copy(proc)
        return before

    def catch_held_copy(self, proc):
        """Waits until korven's copy is held (natively), or its temporary
        file is there."""
        if self._hold:
            self._hold.settimeout(HANG)
            self.assertEqual(self._hold.recv(5), b"held\n", "korven ended before its copy was held")
            return
        deadline = time.monotonic() + HANG
        while not any(n.startswith(".korven-") for n in os.listdir(self.dir)):
            self.assertLess(time.monotonic(), deadline, "no temporary file appeared")
            self.assertIsNone(proc.poll(), "the conversion ended before it could be caught")

    def release_copy(self):
        """Lets a held copy go on."""
        if self._hold:
            self._hold.send(b"g")

    @staticmethod
    def stop(proc):
        """Ends a korven that a failed assertion left running."""
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


# Seconds that only a hang takes: what a test waits for comes long before.
HANG = 300
_holds_copies = None


def holds_copies():
    """Whether korven's copy can be held here: the hold_splice helper was
    built, and the kernel tells a program of another's system calls."""
    global _holds_copies
    if _holds_copies is None:
        hold = helper("hold_splice")
        _holds_copies = bool(hold) and subprocess.run(
            [hold, "none", "2", "true"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL).returncode == 0
    return _holds_copies


# The number of read(2), as /proc/PID/syscall gives it.
SYS_READ = {"x86_64": 0, "aarch64": 63}.get(os.uname().machine)


def wait_until_reading(test, proc, fd):
    """Waits until `proc` is blocked in a read of its descriptor `fd`; fails
    if it ends first."""
    if SYS_READ is None:
        test.skipTest("the number of read(2) on %s is not known here" % os.uname().machine)
    deadline = time.monotonic() + HANG
    while True:
        test.assertIsNone(proc.poll(), "it ended instead of reading")
        test.assertLess(time.monotonic(), deadline, "it never waited in a read")
        try:
            with open("/proc/%d/syscall" % proc.pid) as f:
                call = f.read().split()
        except OSError:
            call = []
        if len(call) > 1 and call[0] == str(SYS_READ) and int(call[1], 16) == fd:
            return
        time.sleep(0.01)


F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)


def read_until_closed(fd):
    """Reads a pipe or a pseudo-terminal until its other end is closed
    (a terminal tells so with an error). Returns the bytes."""
    out = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    return out


_shows_pipe_waits = None


def shows_pipe_waits():
    """Whether this kernel tells, in /proc, that a process waits in a write
    to a full pipe (user-mode Linux names every wait alike). Seen once, on a
    dd held so."""
    global _shows_pipe_waits
    if _shows_pipe_waits is None:
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
        proc = subprocess.Popen(["dd", "if=/dev/zero", "bs=8192", "count=1"], stdout=write_end,
                                stderr=subprocess.DEVNULL)
        os.close(write_end)
        deadline = time.monotonic() + HANG
        # Once the pipe holds its page, dd is inside its write, and sleeps
        # nowhere else; before, it may sleep while it starts (a page of its
        # program read in, on a busy machine).
        import termios
        queued = bytearray(4)

        def sleeping():
            with open("/proc/%d/stat" % proc.pid) as f:
                return f.read().rsplit(") ", 1)[1][0] == "S"
        while (fcntl.ioctl(read_end, termios.FIONREAD, queued) != 0 or int.from_bytes(queued, sys.byteorder) < 4096 or
               not sleeping()):
            assert time.monotonic() < deadline, "dd never waited in its write"
            time.sleep(0.01)
        # A task still on its way to sleep, its state set already, shows
        # no wait at all ("0") for a moment.
        while True:
            with open("/proc/%d/wchan" % proc.pid) as f:
                wait = f.read().strip()
            if wait != "0":
                break
            assert time.monotonic() < deadline, "dd's wait was never named"
            time.sleep(0.01)
        _shows_pipe_waits = wait.endswith("pipe_write")
        read_until_closed(read_end)
        os.close(read_end)
        proc.wait()
    return _shows_pipe_waits


class HeldBatch:
    """For a KorvenTest that holds korven at a known point of its batch: its
    lines go into a pipe of one page, and it waits in a write once the pipe
    is full, until the test reads them."""

    def start_held(self, args, cwd=None, prefix=(), env=None, child=True, pass_fds=(), preexec=None):
        """Starts korven (under the emulator, if any), after the command
        `prefix` if any (korven is its child when `child`, as under strace;
        else the prefix execs it), and returns once it waits in a write.
        Returns the process and the read end of its output."""
        if not shows_pipe_waits():
            self.skipTest("this kernel names no process's wait (user-mode Linux): a hold can't be seen")
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
        proc = subprocess.Popen(EMULATOR + list(prefix) + [KORVEN] + list(args), cwd=cwd or self.dir,
                                stdin=subprocess.DEVNULL, stdout=write_end, stderr=subprocess.PIPE, env=env,
                                pass_fds=pass_fds, preexec_fn=preexec)
        os.close(write_end)
        for fd in pass_fds:
            os.close(fd)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        self.addCleanup(os.close, read_end)
        self.wait_until_held(proc, traced=bool(prefix) and child)
        return proc, read_end

    def start_held_deletions(self):
        """Empties the folder, writes 30 WAV files of long names (of 3 bytes,
        "t00" to "t29"), starts korven '*.wav' -R held in a write, and
        returns the names, the process, the read end of its output, and a
        WAV file whose MEL file is written while its deletion waits for the
        flush of its group."""
        names = ["take-%02d-%s.wav" % (i, "x" * 150) for i in range(30)]
        for name in self.files():
            os.remove(self.path(name))
        for i, name in enumerate(names):
            self.write(name, wav_bytes(3, b"t%02d" % i))
        proc, reader = self.start_held(["*.wav", "-R"])
        files = set(self.files())
        pending = [name for name in names if name in files and name[:-4] + ".mel" in files]
        self.assertTrue(pending, "no conversion waits for its flush")
        return names, proc, reader, pending[0]

    def wait_until_held(self, proc, traced):
        """Waits until a thread of korven (one of wine's, for a Windows
        build) waits in a write to the full pipe."""
        deadline = time.monotonic() + HANG
        while True:
            self.assertLess(time.monotonic(), deadline, "korven was never held in a write")
            self.assertIsNone(proc.poll(), "korven ended before its output was read")
            pids = [proc.pid]
            if traced:  # strace's child is korven
                try:
                    with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
                        pids = [int(p) for p in f.read().split()]
                except OSError:
                    pids = []
            for pid in pids:
                tasks = "/proc/%d/task" % pid
                try:
                    threads = os.listdir(tasks)
                except OSError:
                    continue
                for thread in threads:
                    try:
                        with open(os.path.join(tasks, thread, "wchan")) as f:
                            if f.read().strip().endswith("pipe_write"):
                                return
                    except OSError:
                        pass
            time.sleep(0.01)

    def finish_held(self, proc, read_end):
        """Lets korven go on; returns its output and exit status."""
        out = read_until_closed(read_end)
        err = proc.stderr.read()
        proc.stderr.close()
        proc.wait(timeout=HANG)
        self.assertEqual(err, b"", "standard error must stay empty")
        return out, proc.returncode

    def read_through(self, read_end, line):
        """Reads korven's output up to and with `line`; returns what was read."""
        out = b""
        while b"\n" + line not in b"\n" + out:
            chunk = os.read(read_end, 4096)
            self.assertNotEqual(chunk, b"", "korven ended before it printed %r" % line)
            out += chunk
        return out

    def write_fillers(self, folder, letter, count=20):
        """Small WAVs, their names beginning with `letter`, whose lines more
        than fill the pipe: korven is held among them."""
        for i in range(count):
            with open(os.path.join(folder, "%s%03d.wav" % (letter * 200, i)), "wb") as f:
                f.write(wav_bytes(1, b"f"))


MIB = 1 << 20


def run_quietly(*command):
    """Runs a setup command; returns its error output, or None when it worked."""
    proc = subprocess.run(list(command), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return None if proc.returncode == 0 else (proc.stderr.strip() or "exit status %d" % proc.returncode)


class MountedFileSystem:
    """A new file system of `kind` mounted on a folder of its own: tmpfs, an
    overlay of folders of the temporary folder, or a mkfs on a sparse loop
    image. `reason` says why not when it can't be."""

    # Each is about as small as its mkfs allows.
    SIZES = {"overlay": 0, "bindfs": 0, "tmpfs": 96 * MIB, "ext4": 96 * MIB, "xfs": 320 * MIB, "btrfs": 160 * MIB, "vfat": 64 * MIB,
             "exfat": 16 * MIB, "ntfs-nocase": 16 * MIB}
    MKFS = {"ext4": ["mkfs.ext4", "-q", "-F"], "xfs": ["mkfs.xfs", "-q", "-f"], "btrfs": ["mkfs.btrfs", "-q", "-f"],
            "vfat": ["mkfs.vfat"], "exfat": ["mkfs.exfat"],
            "ntfs-nocase": ["mkfs.ntfs", "-F", "-Q"]}
    PACKAGES = {"ext4": "e2fsprogs", "xfs": "xfsprogs", "btrfs": "btrfs-progs", "vfat": "dosfstools",
                "exfat": "exfatprogs", "ntfs-nocase": "ntfs-3g"}
    # FUSE servers on a loop device of their own: exFAT, and NTFS through
    # lowntfs-3g, whose ignore_case resolves names as Windows does.
    SERVERS = {"exfat": (["mount.exfat-fuse", "-o", "nonempty"], "exfat-fuse"),
               "ntfs-nocase": (["lowntfs-3g", "-o", "ignore_case"], "ntfs-3g")}

    def __init__(self, kind, size=None, mkfs_options=()):
        self.kind = kind
        self.reason = None
        self.work = tempfile.mkdtemp(prefix="korven-fs-")
        self.path = os.path.join(self.work, "mnt")
        self.image = os.path.join(self.work, "image")
        self.loop = None
        os.mkdir(self.path)
        size = size or self.SIZES[kind]
        if WINDOWS:
            self.reason = "file systems are mounted on POSIX systems only"
        elif os.geteuid() != 0:
            self.reason = "mounting %s needs root" % kind
        elif kind in self.MKFS and not shutil.which(self.MKFS[kind][0]):
            self.reason = "%s not found (Debian: %s)" % (self.MKFS[kind][0], self.PACKAGES[kind])
        else:
            if kind == "tmpfs":
                failure = run_quietly("mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", self.path)
            elif kind == "bindfs":  # FUSE: a folder of the temporary folder, seen through bindfs
                source = os.path.join(self.work, "source")
                os.mkdir(source)
                failure = ("bindfs not found (Debian: bindfs)" if not shutil.which("bindfs") else
                           run_quietly("bindfs", source, self.path))
            elif kind == "overlay":
                layers = [os.path.join(self.work, layer) for layer in ("lower", "upper", "overlay-work")]
                for layer in layers:
                    os.mkdir(layer)
                failure = run_quietly("mount", "-t", "overlay", "overlay", "-o",
                                      "lowerdir=%s,upperdir=%s,workdir=%s" % tuple(layers), self.path)
            elif kind in self.SERVERS:
                server, package = self.SERVERS[kind]
                with open(self.image, "wb") as f:
                    f.truncate(size)
                failure = ("%s not found (Debian: %s)" % (server[0], package) if not shutil.which(server[0])
                           else run_quietly(*self.MKFS[kind], *mkfs_options, self.image))
                if not failure:
                    loop = subprocess.run(["losetup", "-f", "--show", self.image], stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, text=True)
                    failure = (loop.stderr.strip() or "losetup failed") if loop.returncode else None
                    self.loop = loop.stdout.strip() or None
                    failure = failure or run_quietly(*server, self.loop, self.path)
            else:
                with open(self.image, "wb") as f:
                    f.truncate(size)
                failure = (run_quietly(*self.MKFS[kind], *mkfs_options, self.image) or
                           run_quietly("mount", "-o", "loop", self.image, self.path))
            if failure:
                self.reason = "can't mount %s: %s" % (kind, failure)
        self.mounted = self.reason is None

    def device(self):
        """The loop device under the file system."""
        return subprocess.run(["findmnt", "-n", "-o", "SOURCE", self.path], check=True,
                              stdout=subprocess.PIPE, text=True).stdout.strip()

    def unmount(self):
        if self.mounted:
            run_quietly("umount", self.path)  # a loop device made by mount goes with it
            self.mounted = False
        if self.loop:
            run_quietly("losetup", "-d", self.loop)
            self.loop = None
        shutil.rmtree(self.work, ignore_errors=True)


class OnFileSystem:
    """Mixed into a KorvenTest: each test's folder is a new file system of
    KIND (a MountedFileSystem), or the test is skipped with the reason."""

    KIND = None
    MKFS_OPTIONS = ()

    def setUp(self):
        super().setUp()
        self.fs = MountedFileSystem(self.KIND, mkfs_options=self.MKFS_OPTIONS)
        if not self.fs.mounted:
            self.fs.unmount()
            self.skipTest(self.fs.reason)
        self.dir = self.fs.path

    def tearDown(self):
        self.fs.unmount()
        super().tearDown()


# A read error of one file: reads of exactly this many bytes fail with EIO
# under read_error_prefix(), and korven asks for a small file whole.
READ_ERROR_SIZE = 54321


def read_error_wav():
    """A WAV file of READ_ERROR_SIZE bytes."""
    return wav_bytes(READ_ERROR_SIZE - 44, bytes(READ_ERROR_SIZE - 44))


def read_error_prefix(test):
    """The command under which reading read_error_wav() fails; skips `test`
    where the helper is missing."""
    deny = helper("deny_syscall")
    if not deny:
        test.skipTest("the deny_syscall helper is built only on Linux")
    return [deny, "read", "EIO", "count=%d" % READ_ERROR_SIZE]


def named_temporaries(test):
    """The command under which korven writes each MEL file under a
    temporary name, as on a file system that makes no file without a name
    (vfat, FUSE, NFS): its open of an unnamed file is refused as they refuse
    it. Skips `test` where the helper is missing; nothing is needed on
    Windows, which makes no unnamed files."""
    if WINDOWS:
        return []
    deny = helper("deny_syscall")
    if not deny:
        test.skipTest("the deny_syscall helper is built only on Linux")
    flags = os.O_TMPFILE | os.O_WRONLY | os.O_NOCTTY | os.O_CLOEXEC
    return [deny, "openat", "EOPNOTSUPP", "count=%d" % flags]


def helper(name):
    """The path of a test helper program, or None where it wasn't built."""
    if not HELPERS:
        return None
    path = os.path.join(HELPERS, name + (".exe" if WINDOWS else ""))
    return path if os.path.exists(path) else None


UML = "/usr/bin/linux.uml"
UML_MODULES = "/usr/lib/uml/modules"


def run_in_user_mode_kernel(test, module, classes, modules, mkfs, fstype, inside, size_mib=64):
    """Runs the test classes `classes` of the test module `module` in the
    user-mode kernel that the power-cut test uses (tests/powercut/), with
    the temporary folder on a new `fstype` made by `mkfs` there on a disk
    of `size_mib`, after loading `modules` (paths under its modules'
    kernel/ folder), and with the environment variable `inside` set. Skips `test` with the reason
    where that kernel can't run here; fails it unless every inner test ran
    and passed."""
    if os.geteuid() != 0:
        test.skipTest("the user-mode kernel's devices need root")
    if os.environ.get("KORVEN_SANITIZED"):
        test.skipTest("a sanitizer build: AddressSanitizer's shadow memory clashes with where the "
                      "user-mode kernel maps programs, so korven can't start there; the plain build runs it")
    versions = os.listdir(UML_MODULES) if os.path.isdir(UML_MODULES) else []
    if not os.access(UML, os.X_OK) or not all(
            any(os.path.exists(os.path.join(UML_MODULES, v, "kernel", m)) for v in versions) for m in modules):
        test.skipTest("no user-mode kernel with %s (Debian: user-mode-linux, kmod)" % fstype)
    here = os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryDirectory(prefix="korven-uml-") as job:
        os.mkdir(os.path.join(job, "mnt"))
        disk = os.path.join(job, "disk.img")
        with open(disk, "wb") as f:
            f.truncate(size_mib << 20)
        command_line = [os.path.realpath("/usr/bin/python3"), os.path.abspath(module), "--korven", KORVEN] + classes
        settings = {"MODULES": " ".join(modules), "MKFS": mkfs, "FSTYPE": fstype, "TESTS": "1",
                    "TEST_1": "%s=1 %s" % (inside, " ".join(shlex.quote(a) for a in command_line))}
        with open(os.path.join(job, "job.sh"), "w") as f:
            f.writelines("%s=%s\n" % (key, shlex.quote(value)) for key, value in settings.items())
        memory = "/dev/shm" if os.access("/dev/shm", os.W_OK) else job
        command = [UML, "mem=256M", "root=/dev/root", "rootfstype=hostfs", "rootflags=/", "rw",
                   "init=" + os.path.join(here, "..", "powercut", "guest_e2e.sh"), "powercut_job=" + job,
                   "umid=korven-e2e-%d" % os.getpid(), "uml_dir=" + os.path.join(job, "uml"),
                   "con=null", "con0=fd:0,fd:1", "ubdb=" + disk]

        def text(name):
            try:
                with open(os.path.join(job, name)) as f:
                    return f.read()
            except FileNotFoundError:
                return ""

        def boot(extra_env):
            with open(os.path.join(job, "console.log"), "w") as console:
                subprocess.run(command, stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT,
                               env=dict(os.environ, TMPDIR=memory, **extra_env), timeout=HANG,
                               start_new_session=True)
            return text("console.log")
        console = boot({})
        fit = helper("libxstate_fit.so")
        if "ptrace set fp regs failed" in console and fit:
            # Its buffer for a process's registers is smaller than this
            # processor's state (AMX): the power-cut test's shim gives it
            # the whole state, as that test boots it.
            console = boot({"LD_PRELOAD": fit})
        if "ptrace set fp regs failed" in console:
            test.skipTest("this user-mode kernel can't run processes on this processor, "
                          "and the xstate_fit helper isn't built or didn't help")
        test.assertEqual(text("status").strip(), "ok", text("guest.log") + console[-2000:])
        log = text("test-1.log")
        test.assertEqual(text("test-1.rc").strip(), "0", log)
        test.assertIn("\nOK", log)
        test.assertNotIn("... skipped", log)
        test.assertNotIn("skipped=", log)
        return log


class HeldFlush:
    """For a KorvenTest that holds korven in its first fsync of a file whose
    name is (or, ending in '*', begins with) a given one, through the Linux
    helper hold_splice: a Windows program under wine flushes with fsync."""

    def start_held_flush(self, name, args, env=None):
        """Starts korven with `args` and returns its process once it waits
        in that fsync; fails if it ends first. Skips the test where the
        helper wasn't built."""
        hold = host_helper("hold_splice")
        if not hold:
            self.skipTest("the hold_splice helper was not built for this machine")
        self._flush_hold, theirs = socket.socketpair()
        self.addCleanup(self._flush_hold.close)
        fd = os.dup(theirs.fileno())
        theirs.close()
        proc = subprocess.Popen([hold, "--call", "fsync", name, str(fd)] + EMULATOR + [KORVEN] + list(args),
                                cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, pass_fds=(fd,), env=env)
        os.close(fd)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.communicate()))
        self._flush_hold.settimeout(HANG)
        self.assertEqual(self._flush_hold.recv(5), b"held\n", "korven ended before that flush")
        return proc

    def finish_held_flush(self, proc):
        """Lets the held fsync go on; returns korven's output and exit
        status once it has ended."""
        self._flush_hold.send(b"g")
        out, err = proc.communicate(timeout=HANG)
        self.assertEqual(err, b"", "standard error must stay empty")
        return out, proc.returncode


def host_helper(name):
    """The path of a Linux test helper program that acts on korven from
    outside: the native build's own, or, beside a Windows build tested under
    wine, the one built for this machine. None where it wasn't built."""
    if not WINDOWS:
        return helper(name)
    path = os.path.join(HELPERS, "host", name) if HELPERS else None
    return path if path and os.path.exists(path) else None


def main():
    """Reads the settings from the command line and runs the calling module's tests."""
    global KORVEN, EMULATOR, WINDOWS, VERSION, HELPERS
    parser = argparse.ArgumentParser()
    parser.add_argument("--korven", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--version", default="1.0.0")
    parser.add_argument("--helpers", default=None)
    args, rest = parser.parse_known_args()
    KORVEN = os.path.abspath(args.korven)
    EMULATOR = shlex.split(args.emulator.replace(";", " "))
    WINDOWS = KORVEN.lower().endswith(".exe")
    VERSION = args.version
    HELPERS = args.helpers and os.path.abspath(args.helpers)
    if EMULATOR and os.path.basename(EMULATOR[0]).startswith("wine"):
        # A wine server that stays up: otherwise every run starts its own.
        subprocess.run(["wineserver", "-p30"], check=False)
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)
