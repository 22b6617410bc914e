#!/usr/bin/env python3
"""End-to-end tests of conversions that fail, each alone while the batch goes
on: entries that can't be opened, read errors, folders without write
permission, file-size and descriptor limits, a small stack, memory running
out, and standard output closed or failing; and of what a failure leaves
behind (no descriptor, no blocked signal). See e2e.py for how to run them."""

import fcntl
import os
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import time

import e2e
from e2e import KorvenTest, LongConversion, posix_only, samples, wav_bytes

try:
    import resource
except ImportError:  # not on Windows' Python; the tests that need it are POSIX only
    resource = None


@posix_only("faults made with POSIX links, FIFOs, /proc, permissions, limits and signals")
class FaultTest(KorvenTest):
    def test_unopenable_entries_fail_alone(self):
        os.symlink("nowhere.wav", self.path("dangling.wav"))
        os.mkfifo(self.path("fifo.wav"))
        self.write("good.wav", wav_bytes(4, b"good"))
        self.write("dangling.mel", b"old mel")
        out, status = self.run_korven("*.wav", "-R", timeout=e2e.HANG)  # a FIFO must not block it
        self.assertEqual(out, self.lines(
            "Converting dangling.wav ..to.. dangling.mel", "mel dangling.wav cannot be open",
            "Converting fifo.wav ..to.. fifo.mel", "mel fifo.wav cannot be open",
            *self.converted_lines("good.wav", "good.mel", 4)))
        self.assertEqual(status, 0)
        self.assertEqual(self.files(), ["dangling.mel", "dangling.wav", "fifo.wav", "good.mel"])
        self.assertEqual(self.read("dangling.mel"), b"old mel")

    def test_a_read_error_keeps_the_wav_and_the_old_mel(self):
        self.write("bad.wav", e2e.read_error_wav())
        self.write("bad.mel", b"old mel")
        out, status = self.run_korven("bad.wav", "-R", prefix=e2e.read_error_prefix(self))
        self.assertEqual(out, self.lines("Converting bad.wav ..to.. bad.mel", "mel bad.wav cannot be read"))
        self.assertEqual(status, 0)
        self.assertEqual(self.files(), ["bad.mel", "bad.wav"])
        self.assertEqual(self.read("bad.mel"), b"old mel")

    def test_a_limit_within_the_first_write_fails_one_conversion_and_leaves_no_partial_mel(self):
        # The header and the first block's samples go out in one write; the
        # limit cuts that write short. The copy module's cases hit the limit
        # later, in the kernel's copy.
        self.assert_file_size_limit_fails_one_conversion(30000, samples(100000))

    def test_a_folder_without_write_permission_is_cannot_be_create(self):
        os.mkdir(self.path("ro"))
        self.write("ro/song.wav", wav_bytes(1, b"x"))
        os.chmod(self.path("ro"), 0o555)
        drop = None
        if os.geteuid() == 0:  # root writes anywhere: run as nobody instead
            os.chmod(self.dir, 0o755)
            drop = lambda: (os.setgid(65534), os.setuid(65534))
        try:
            out, status = self.run_korven("ro/*.wav", "-R", preexec=drop)
            self.assertEqual(out, self.lines("Converting ro/song.wav ..to.. ro/song.mel",
                                             "mel ro/song.mel cannot be create"))
            self.assertEqual(status, 0)
            self.assertEqual(self.files("ro"), ["song.wav"])
        finally:
            os.chmod(self.path("ro"), 0o755)

    def test_mel_gets_the_permissions_of_a_new_file(self):
        for mask, mode in [(0o022, 0o644), (0o077, 0o600), (0o002, 0o664)]:
            with self.subTest(umask=oct(mask)):
                self.write("song.wav", wav_bytes(1, b"x"))
                # A WAV file anyone may read and write narrows nothing.
                os.chmod(self.path("song.wav"), 0o666)
                self.run_korven("song.wav", preexec=lambda: os.umask(mask))
                self.assertEqual(stat.S_IMODE(os.stat(self.path("song.mel")).st_mode), mode)

    def test_closed_output_pipe_ends_the_run_by_sigpipe(self):
        self.write("a.wav", wav_bytes(1, b"a"))
        read_end, write_end = os.pipe()
        os.close(read_end)
        proc = subprocess.run([e2e.KORVEN, "*.wav", "-R"], cwd=self.dir, stdin=subprocess.DEVNULL,
                              stdout=write_end, stderr=subprocess.PIPE, timeout=e2e.HANG)
        os.close(write_end)
        self.assertEqual(proc.returncode, -signal.SIGPIPE)
        self.assertEqual(proc.stderr, b"")
        self.assertEqual(self.files(), ["a.wav"])

    def test_failed_standard_output_stops_the_batch_and_deletes_nothing(self):
        self.write("a.wav", wav_bytes(1, b"a"))
        self.write("b.wav", wav_bytes(1, b"b"))
        with open("/dev/full", "wb") as full:
            proc = subprocess.run([e2e.KORVEN, "*.wav", "-R"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                  stdout=full, stderr=subprocess.PIPE, timeout=e2e.HANG)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr, b"")
        self.assertEqual(self.files(), ["a.wav", "b.wav"])

    def test_closed_standard_output_converts_nothing(self):
        # The first "Converting" line fails: that file is never opened, so no
        # MEL is written that the user wasn't told of, and none can receive a
        # console line.
        self.write("a.wav", wav_bytes(1, b"a"))
        proc = subprocess.run([e2e.KORVEN, "a.wav", "-R"], cwd=self.dir, stdin=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=e2e.HANG, preexec_fn=lambda: os.close(1))
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr, b"")
        self.assertEqual(self.files(), ["a.wav"])
        self.assertEqual(self.read("a.wav"), wav_bytes(1, b"a"))


TEMPORARY_NAME_TRIES = 100


FAILURES = [("taken temporary names", "a"), ("read error", "b"), ("folder in the MEL's place", "c"),
            ("file-size limit", "d"), ("dangling link", "e")]
FILE_SIZE_LIMIT = 65536


class FailedConversions:
    """For a KorvenTest that makes conversions fail, each in its own way."""

    def make_failure(self, kind, stem):
        """Makes stem.wav fail as `kind` says. Returns its two lines."""
        wav, mel = stem + ".wav", stem + ".mel"
        if kind == "taken temporary names":  # see take_temporary_names
            self.write(wav, wav_bytes(1, b"t"))
            failure = "mel %s cannot be create" % mel
        elif kind == "read error":  # under e2e.read_error_prefix
            self.write(wav, e2e.read_error_wav())
            failure = "mel %s cannot be read" % wav
        elif kind == "folder in the MEL's place":
            self.write(wav, wav_bytes(1, b"c"))
            os.mkdir(self.path(mel))
            failure = "mel %s cannot be create" % mel
        elif kind == "file-size limit":  # see limit_file_size
            self.write(wav, wav_bytes(0xFFFFFFFF, bytes(FILE_SIZE_LIMIT)))
            failure = "mel %s cannot be written" % mel
        else:
            os.symlink("nowhere.wav", self.path(wav))
            failure = "mel %s cannot be open" % wav
        return ["Converting %s ..to.. %s" % (wav, mel), failure]

    def take_temporary_names(self, conversions):
        """Makes the first `conversions` temporary files of the korven about
        to start impossible to create, each of their names being taken."""
        pid = os.getpid()  # in the child: korven's own
        for serial in range(conversions * TEMPORARY_NAME_TRIES):
            os.symlink("taken", os.path.join(self.dir, ".korven-%d-%d.tmp" % (pid, serial)))

    @staticmethod
    def limit_file_size():
        # The soft limit only, so that it can be lifted again from outside.
        resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE_LIMIT, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))

    def clear(self):
        for name in os.listdir(self.dir):
            path = self.path(name)
            if os.path.isdir(path) and not os.path.islink(path):
                os.rmdir(path)
            else:
                os.remove(path)


def pipe_capacity():
    read_end, write_end = os.pipe()
    try:
        return fcntl.fcntl(write_end, fcntl.F_GETPIPE_SZ) if hasattr(fcntl, "F_GETPIPE_SZ") else 65536
    finally:
        os.close(read_end)
        os.close(write_end)


class HeldOutput:
    """For a KorvenTest that holds korven at a point of its batch: it writes
    its lines to a pipe, and waits in a write once the pipe is full."""

    def write_fillers(self, letter):
        """Small WAVs, their names beginning with `letter`, whose lines more
        than fill a pipe: korven can't get past them until they are read."""
        stem = letter * 200
        lines = len(self.lines(*self.converted_lines(stem + "000.wav", stem + "000.mel", 1)))
        for i in range(pipe_capacity() // lines + 2):
            self.write("%s%03d.wav" % (stem, i), wav_bytes(1, b"f"))

    def read_lines(self, proc, count):
        return b"".join(proc.stdout.readline() for _ in range(count))


@posix_only("faults made with POSIX links, a seccomp filter, limits and signals")
class AfterAFailureTest(FailedConversions, HeldOutput, LongConversion, KorvenTest):
    def modes(self):
        """The two ways korven writes a MEL file: with no name until it takes
        its own, where the file system makes such files (as /tmp's does
        here), and under a temporary name, as on vfat or FUSE. A kind of
        failure that is only a temporary name's is tried with one alone."""
        return [("unnamed", [], [k for k in FAILURES if k[0] != "taken temporary names"]),
                ("named", e2e.named_temporaries(self), FAILURES)]

    def test_failed_conversions_leak_no_descriptor(self):
        # With a few descriptors to spare, a leak on any failure would leave
        # the last WAV unopenable.
        per_kind = 24
        for mode, prefix, failures in self.modes():
            with self.subTest(mode=mode):
                self.clear()
                expected = []
                for kind, letter in failures:
                    for i in range(per_kind):
                        expected += self.make_failure(kind, "%s%02d" % (letter, i))
                self.write("z.wav", wav_bytes(1, b"z"))
                expected += self.converted_lines("z.wav", "z.mel", 1)

                def prepare():
                    self.take_temporary_names(per_kind)
                    self.limit_file_size()
                    resource.setrlimit(resource.RLIMIT_NOFILE, (8, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
                out, status = self.run_korven("*.wav", preexec=prepare, prefix=prefix + e2e.read_error_prefix(self))
                self.assertEqual(out, self.lines(*expected))
                self.assertEqual(status, 0)
                self.assert_mel("z.mel", b"z")

    def test_an_interrupt_after_a_failure_still_removes_the_temporary_file(self):
        # A failure path that left the interrupt signals blocked would let
        # the long conversion run on and end well, its WAV deleted.
        for mode, named, failures in self.modes():
            for kind, _ in failures:
                with self.subTest(mode=mode, kind=kind):
                    self.clear()
                    lines = self.make_failure(kind, "a")
                    prepare = None
                    if kind == "taken temporary names":
                        prepare = lambda: self.take_temporary_names(1)
                    elif kind == "file-size limit":
                        prepare = self.limit_file_size
                        self.write_fillers("f")
                    self.write_long_wav(0xFFFFFFFF)
                    proc = self.start_batch(preexec=prepare, prefix=named + e2e.read_error_prefix(self))
                    self.assertEqual(self.read_lines(proc, 2), self.lines(*lines))
                    if kind == "file-size limit":
                        # korven waits on the fillers' lines: lift the limit before long.wav.
                        resource.prlimit(proc.pid, resource.RLIMIT_FSIZE, resource.getrlimit(resource.RLIMIT_FSIZE))
                    self.catch_long_conversion(proc)
                    proc.send_signal(signal.SIGINT)
                    _, err = proc.communicate(timeout=e2e.HANG)
                    self.assertEqual(err, b"")
                    self.assertEqual(proc.returncode, -signal.SIGINT)
                    left = self.files()
                    self.assertFalse([n for n in left if n.startswith(".korven-") and not os.path.islink(self.path(n))])
                    self.assertIn("long.wav", left)
                    self.assertNotIn("long.mel", left)


# One system call of korven's made to fail, as a disk, a full descriptor
# table, a sandbox or another program makes it fail, while a.wav, b.wav and
# c.wav are converted with -R; the fault is b's alone. Each row: what runs
# korven ("syncfs refused", as a sandbox or a file system without it does:
# the group's MEL files are flushed one at a time; "named": each MEL file
# made under a temporary name, as on vfat or FUSE), what fails (the call,
# its error and deny_syscall's choice of which of its calls: the
# descriptor's path or the name it is given, the Nth such call), whether
# an old b.mel is there to replace, what korven prints in place of b's
# conversion lines (None: its two lines), the line it prints once the group
# is flushed, and what is left of b: b.wav, and b.mel (new, old or none).
B_SIZE = 300000  # more than korven's first read: the rest is spliced
KEEP_CHANGED = "Keeping b.wav: it changed after it was converted"
KEEP_UNFLUSHED = "Keeping b.wav: its MEL file could not be flushed"
B_NOT_WRITTEN = ["Converting b.wav ..to.. b.mel", "mel b.mel cannot be written"]
O_TMPFILE_FLAGS = "count=%d" % (os.O_TMPFILE | os.O_WRONLY | os.O_NOCTTY | os.O_CLOEXEC)
FAULT_ROWS = [
    # name, runs under, denial, old b.mel, b's lines, line after the group, b.wav kept, b.mel left
    # The group's flush.
    ("b.mel's fsync fails", "syncfs refused", ["fsync", "EIO", "fd=*/b.mel"], False, None, KEEP_UNFLUSHED, True,
     "new"),
    ("b.mel can't be reopened for its flush", "syncfs refused", ["openat", "EACCES", "name=b.mel"], False, None,
     KEEP_UNFLUSHED, True, "new"),
    ("b.mel can't be reopened for its flush: no descriptor left", "syncfs refused",
     ["openat", "EMFILE", "name=b.mel"], False, None, KEEP_UNFLUSHED, True, "new"),
    ("b.mel can't be looked at for its flush", "syncfs refused", ["newfstatat", "EIO", "name=b.mel", "nth=1"], False,
     None, KEEP_UNFLUSHED, True, "new"),
    # Its name held nothing, or a link, as the flush opened it: moved away
    # by another program and back before the check, so that the name holds
    # the file written again, which was never flushed.
    ("b.mel was gone from its name as its flush opened it", "syncfs refused", ["openat", "ENOENT", "name=b.mel"],
     False, None, KEEP_UNFLUSHED, True, "new"),
    ("b.mel's name held a link as its flush opened it", "syncfs refused", ["openat", "ELOOP", "name=b.mel"], False,
     None, KEEP_UNFLUSHED, True, "new"),
    # The look and the open before the deletion: the second open of b.wav,
    # under a descriptor limit that keeps no WAV file open for its check.
    ("b.wav became a link before its deletion", "reopened", ["openat", "ELOOP", "name=b.wav", "nth=2"], False,
     None, KEEP_CHANGED, True, "new"),
    ("b.wav can't be reopened for its deletion: no descriptor left", "reopened",
     ["openat", "EMFILE", "name=b.wav", "nth=2"], False, None, None, True, "new"),
    ("b.wav can't be reopened for its deletion, unchanged", "reopened", ["openat", "EACCES", "name=b.wav", "nth=2"],
     False, None, None, True, "new"),
    # A file system that takes O_NONBLOCK at its word (FUSE): tried again, waiting.
    ("b.wav's read says EAGAIN", "", ["read", "EAGAIN", "fd=*/b.wav", "nth=1"], False, None, None, False, "new"),
    ("b.wav's splice says EAGAIN", "", ["splice", "EAGAIN", "fd=*/b.wav", "nth=1"], False, None, None, False,
     "new"),
    # After the link gave the unnamed file its name, its close fails. Its
    # descriptor keeps the name it was made with, "#INODE (deleted)"; a's
    # is the first such closed.
    ("b.mel's close after its link fails", "", ["close", "EIO", "fd=*/#* (deleted)", "nth=2"], False,
     B_NOT_WRITTEN, None, True, None),
    # Where root lacks the capability to link a descriptor itself (a
    # container, a user namespace), the link by its /proc path instead. The
    # old name "" is that of the descriptor's own link, which only root tries.
    ("b.mel's descriptor can't be linked: ENOENT", "", ["linkat", "ENOENT", "name=", "nth=2"], False, None, None,
     False, "new"),
    ("b.mel's descriptor can't be linked: EPERM", "", ["linkat", "EPERM", "name=", "nth=2"], False, None, None,
     False, "new"),
    # A MEL file that replaces another is flushed before its rename: with
    # no name yet (where the file system flushes such a file, as this one),
    # or under its temporary name.
    ("b.mel's replacement fails its flush while it has no name", "", ["fsync", "EIO", "fd=*/#* (deleted)"], True,
     B_NOT_WRITTEN, None, True, "old"),
    ("b.mel's replacement fails its flush under its temporary name", "named",
     ["fsync", "EIO", "fd=*/.korven-*.tmp"], True, B_NOT_WRITTEN, None, True, "old"),
    # A file with a temporary name is made for its owner alone, then given
    # its mode: b's is the second such file.
    ("b.mel's mode can't be given", "named", ["fchmod", "EIO", "fd=*/.korven-*.tmp", "nth=2"], False,
     ["Converting b.wav ..to.. b.mel", "mel b.mel cannot be create"], None, True, None),
    # The MEL header's own write, where no sample comes with it (b.wav holds
    # none): a's one write is the first to an unnamed file.
    ("b.mel's header can't be written", "", ["write", "EIO", "fd=*/#* (deleted)", "nth=2"], False, B_NOT_WRITTEN,
     None, True, None, b""),
    # Whether the folder's default ACL gave the new file one can't be told:
    # b's new file is the second one asked.
    ("b.mel's ACL can't be asked for", "", ["fgetxattr", "EIO", "fd=*/#* (deleted)", "nth=2"], False,
     ["Converting b.wav ..to.. b.mel", "mel b.mel cannot be create"], None, True, None),
    # Writes that write less than they were given: the rest is written again.
    ("b.mel's writes are cut short", "", ["write", "SHORT", "fd=*/#* (deleted)"], False, None, None, False, "new"),
    # File systems that make no file without a name: a temporary name instead.
    ("O_TMPFILE says EISDIR", "", ["openat", "EISDIR", O_TMPFILE_FLAGS], False, None, None, False, "new"),
    ("O_TMPFILE says EOPNOTSUPP", "", ["openat", "EOPNOTSUPP", O_TMPFILE_FLAGS], False, None, None, False, "new"),
]
OLD_B_MEL = b"the old MEL of b"


@posix_only("system calls made to fail by a seccomp filter")
class SystemCallFaultTest(KorvenTest):
    def setUp(self):
        super().setUp()
        self.deny = e2e.helper("deny_syscall")
        if not self.deny:
            self.skipTest("the deny_syscall helper is built only on Linux")

    def run_row(self, under, denial, old_mel, b_lines, after_group, b_kept, b_mel, b_data=None):
        """Converts a.wav, b.wav and c.wav with -R under `denial`, checks
        what korven printed and left, and returns b.wav's samples."""
        b_data = b_data if b_data is not None else samples(B_SIZE)
        self.write("a.wav", wav_bytes(1, b"a"))
        if not os.path.lexists(self.path("b.wav")):
            self.write("b.wav", wav_bytes(len(b_data), b_data))
        if old_mel:
            self.write("b.mel", OLD_B_MEL)
        self.write("c.wav", wav_bytes(1, b"c"))
        prefix = {"": [], "reopened": [], "syncfs refused": [self.deny, "syncfs", "ENOSYS"],
                  "named": e2e.named_temporaries(self)}[under] + [self.deny] + denial

        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (128, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        out, status = self.run_korven("*.wav", "-R", prefix=prefix,
                                      preexec=few_descriptors if under == "reopened" else None)
        expected = self.converted_lines("a.wav", "a.mel", 1)
        expected += b_lines or self.converted_lines("b.wav", "b.mel", len(b_data))
        expected += self.converted_lines("c.wav", "c.mel", 1)
        if after_group:
            expected.append(after_group)
        self.assertEqual(out, self.lines(*expected))
        self.assertEqual(status, 0)
        self.assertEqual(self.files(), ["a.mel"] + ["b.mel"] * bool(b_mel) + ["b.wav"] * b_kept + ["c.mel"])
        if b_mel == "new":
            self.assert_mel("b.mel", b_data)
        elif b_mel == "old":
            self.assertEqual(self.read("b.mel"), OLD_B_MEL)
        self.assert_mel("c.mel", b"c")
        return b_data

    def test_each_failing_call_fails_its_own_file_alone(self):
        for name, *row in FAULT_ROWS:
            with self.subTest(name):
                for entry in os.listdir(self.dir):
                    os.remove(self.path(entry))
                b_data = self.run_row(*row)
                if row[5]:
                    self.assertEqual(self.read("b.wav"), wav_bytes(len(b_data), b_data))

    def test_a_conversion_line_that_fails_to_go_out_deletes_nothing(self):
        # A file's "converted" line goes out with the next file's first line,
        # or alone before the group's deletions, or at the end of the run;
        # when that write fails, no WAV file goes and nothing more is
        # converted. Alone, the line is the only write of its length (its
        # names all as long): a group of 1,024 files, or fewer on a machine
        # slow enough to close it after its second, ends in it.
        held = len(self.converted_lines("t0000.wav", "t0000.mel", 1)[1]) + 1
        many = ["t%04d" % i for i in range(1025)]
        for args, stems, denial in [
                (["*.wav", "-R"], ["a", "b"], ["nth=2"]),  # with b's first line
                (["*.wav", "-R"], many, ["count=%d" % held]),  # before the first group's deletions
                (["t0000.wav"], ["t0000"], ["count=%d" % held])]:  # at the end of the run
            with self.subTest(args=args, files=len(stems), denial=denial):
                for entry in os.listdir(self.dir):
                    os.remove(self.path(entry))
                for stem in stems:
                    self.write(stem + ".wav", wav_bytes(1, stem[-1].encode()))
                out, status = self.run_korven(*args, prefix=[self.deny, "write", "EIO", "fd=pipe:*"] + denial)
                self.assertEqual(status, 1)
                lines = out.decode().splitlines()
                started = [line.split()[1][:-4] for line in lines if line.startswith("Converting ")]
                self.assertTrue(lines[-1].startswith("Converting "), lines[-1])
                self.assertEqual(self.files(), sorted([stem + ".mel" for stem in started] +
                                                      [stem + ".wav" for stem in stems]))
                for stem in stems:
                    self.assertEqual(self.read(stem + ".wav"), wav_bytes(1, stem[-1].encode()))

    def test_a_wav_elsewhere_whose_file_system_cant_be_asked_is_not_opened(self):
        # b.wav leads to a file on another file system, through a link or a
        # file mounted over it, which might be one of the kernel's, where an
        # open has effects of its own: unknown, it is not opened.
        elsewhere = e2e.MountedFileSystem("tmpfs", 1 << 20)
        self.addCleanup(elsewhere.unmount)
        folder = elsewhere.path if elsewhere.mounted else "/dev/shm"
        if not os.path.isdir(folder) or os.stat(folder).st_dev == os.stat(self.dir).st_dev:
            self.skipTest("no other file system to link to: " + (elsewhere.reason or "/dev/shm is missing"))
        target = tempfile.mkdtemp(dir=folder)
        self.addCleanup(shutil.rmtree, target, True)
        recording = os.path.join(target, "b.wav")
        with open(recording, "wb") as f:
            f.write(wav_bytes(5, b"audio"))
        for way in ["link", "mount"]:
            with self.subTest(way=way):
                for entry in os.listdir(self.dir):
                    os.remove(self.path(entry))
                if way == "link":
                    os.symlink(recording, self.path("b.wav"))
                    looked_at = recording
                else:
                    if os.geteuid() != 0:
                        self.skipTest("mounting a file over another needs root")
                    self.write("b.wav", b"")
                    failure = e2e.run_quietly("mount", "--bind", recording, self.path("b.wav"))
                    if failure:
                        self.skipTest("can't mount a file over b.wav: " + failure)
                    self.addCleanup(e2e.run_quietly, "umount", self.path("b.wav"))
                    looked_at = self.path("b.wav")
                # Its file system asked through the file, or through a
                # descriptor that only names it (what the link leads to, or
                # the name itself), which can't be had.
                path_flags = os.O_PATH | os.O_CLOEXEC | (0 if way == "link" else os.O_NOFOLLOW)
                for denial in [["fstatfs", "EIO", "fd=" + looked_at], ["openat", "EACCES", "count=%d" % path_flags]]:
                    for entry in set(os.listdir(self.dir)) - {"b.wav"}:
                        os.remove(self.path(entry))
                    self.run_row("", denial, False,
                                 ["Converting b.wav ..to.. b.mel", "mel b.wav cannot be open"], None, True, None)
                    with open(recording, "rb") as f:
                        self.assertEqual(f.read(), wav_bytes(5, b"audio"))
                if way == "mount":
                    e2e.run_quietly("umount", self.path("b.wav"))


@posix_only("POSIX terminals, signals and descriptors")
class StandardDescriptorsTest(KorvenTest):
    def test_ctrl_c_at_the_pause_ends_korven_and_restores_the_terminal(self):
        import pty
        import termios
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        before = termios.tcgetattr(slave)

        def take_terminal():  # as a shell gives it: korven's controlling terminal
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        proc = subprocess.Popen([e2e.KORVEN], cwd=self.dir, stdin=slave, stdout=slave, stderr=subprocess.PIPE,
                                start_new_session=True, preexec_fn=take_terminal)
        deadline = time.monotonic() + e2e.HANG
        while termios.tcgetattr(slave)[3] & termios.ICANON and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertFalse(termios.tcgetattr(slave)[3] & termios.ICANON, "single-key mode expected")
        os.write(master, before[6][termios.VINTR])  # Ctrl+C
        self.assertEqual(proc.wait(timeout=e2e.HANG), -signal.SIGINT)
        self.assertEqual(proc.stderr.read(), b"")
        proc.stderr.close()
        self.assertEqual(termios.tcgetattr(slave), before)

    def test_closed_input_and_output_never_write_into_a_mel(self):
        # The first files opened would take descriptors 0 and 1.
        self.write("a.wav", wav_bytes(4, b"aaaa"))
        self.write("b.wav", wav_bytes(4, b"bbbb"))

        def close_both():
            os.close(0)
            os.close(1)
        proc = subprocess.run([e2e.KORVEN, "*.wav", "-R"], cwd=self.dir, stderr=subprocess.PIPE, timeout=e2e.HANG,
                              preexec_fn=close_both)
        self.assertEqual(proc.stderr, b"")
        self.assertEqual(proc.returncode, 1)
        left = self.files()
        self.assertEqual([n for n in left if n.endswith(".wav")], ["a.wav", "b.wav"])
        for mel in [n for n in left if not n.endswith(".wav")]:
            self.assert_mel(mel, {"a.mel": b"aaaa", "b.mel": b"bbbb"}[mel])


@posix_only("a stack limit is set with setrlimit")
class SmallStackTest(KorvenTest):
    def test_a_small_stack_is_enough(self):
        with open(e2e.KORVEN, "rb") as f:
            if b"__asan_init" in f.read():
                self.skipTest("a sanitizer build needs more stack of its own")
        big = e2e.samples(300000)
        self.write("big.wav", wav_bytes(len(big), big))
        self.write("small.wav", wav_bytes(5, b"small"))

        def small_stack():
            resource.setrlimit(resource.RLIMIT_STACK, (64 * 1024, resource.getrlimit(resource.RLIMIT_STACK)[1]))
        out, status = self.run_korven("*.wav", "-R", preexec=small_stack)
        self.assertEqual(out, self.lines(*self.converted_lines("big.wav", "big.mel", len(big)),
                                         *self.converted_lines("small.wav", "small.mel", 5)))
        self.assertEqual(status, 0)
        self.assertEqual(self.files(), ["big.mel", "small.mel"])
        self.assert_mel("big.mel", big)


@posix_only("an address space limit is set with setrlimit")
class MemoryTest(KorvenTest):
    def test_running_out_of_memory_stops_the_batch_with_one_line(self):
        with open(e2e.KORVEN, "rb") as f:
            if b"__asan_init" in f.read():
                self.skipTest("a sanitizer build reserves more address space than any limit leaves")
        # Enough entries, with long names, that listing them needs a few MiB.
        for i in range(20000):
            open(self.path("%s%05d.wav" % ("n" * 240, i)), "wb").close()

        def limit(kib):
            return lambda: resource.setrlimit(resource.RLIMIT_AS, (kib << 10, kib << 10))
        # The least address space in which korven starts and lists nothing.
        base = None
        for kib in range(4096, 65536, 512):
            proc = subprocess.run([e2e.KORVEN, "*.none"], cwd=self.dir, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, preexec_fn=limit(kib), timeout=e2e.HANG)
            if proc.returncode == 1 and proc.stdout == b"No files matching *.none\n":
                base = kib
                break
        self.assertIsNotNone(base)
        proc = subprocess.run([e2e.KORVEN, "*.wav", "-R"], cwd=self.dir, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, preexec_fn=limit(base + 1024), timeout=e2e.HANG)
        self.assertEqual(proc.stderr, b"")
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout, b"Out of memory: the batch stops here\n")
        self.assertEqual(len(self.files()), 20000)


if __name__ == "__main__":
    e2e.main()
