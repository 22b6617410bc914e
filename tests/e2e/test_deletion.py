#!/usr/bin/env python3
"""End-to-end tests of what -R deletes and what it keeps: a WAV file is
deleted only when it is unchanged since it was read, nobody has it open for
writing, and its MEL file is the one this run wrote and flushed. See e2e.py
for how to run them."""

import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import time
import unittest

import e2e
from e2e import HeldBatch, KorvenTest, LongConversion, MountedFileSystem, posix_only, samples, wav_bytes, windows_only


def keeping(name, why):
    return "Keeping %s: %s" % (name, why)


def empty_with_store(test):
    """Empties the test's folder, but for a new, empty store folder."""
    for name in os.listdir(test.dir):
        if name == "store":
            shutil.rmtree(test.path(name))
        else:
            os.remove(test.path(name))
    os.mkdir(test.path("store"))


CHANGED = "it changed after it was converted"
BUSY = "another program has it open for writing"
REPLACED = "its MEL file was replaced"
NOT_FLUSHED = "its MEL file could not be flushed"



# A MEL file written with no name taking its name: through its descriptor,
# or through /proc/self/fd. Group 2 is the MEL name, as in a rename's.
UNNAMED_LINKED = re.compile(r'linkat\((\S+), "[^"]*", \d+<[^>]*>, "([^"]+\.mel)", AT_(?:EMPTY_PATH|SYMLINK_FOLLOW)\)')

def mounted_file_systems(test, kinds):
    """Each file system of `kinds` that can be mounted, as (kind, the
    MountedFileSystem), unmounted when `test` ends; skips `test`, saying
    why, when none can."""
    mounted, tried = [], []
    for kind in kinds:
        fs = MountedFileSystem(kind)
        test.addCleanup(fs.unmount)
        if fs.mounted:
            mounted.append((kind, fs))
        else:
            tried.append(fs.reason)
    if not mounted:
        test.skipTest("; ".join(tried))
    return mounted


class KeepTest(LongConversion, KorvenTest):
    def test_a_wav_that_keeps_growing_is_kept(self):
        # A recorder appends to rec.wav all through the run, as to a file
        # whose length it doesn't know yet: natively, at least once while
        # korven's copy of it is held.
        self.write("rec.wav", wav_bytes(0xFFFFFFFF, samples(1 << 20)))
        stop = threading.Event()
        appended = threading.Event()

        def record():
            with open(self.path("rec.wav"), "ab") as f:
                i = 0
                while not stop.is_set():
                    f.write(samples(4096, seed=i))
                    f.flush()
                    appended.set()
                    i += 1
                    time.sleep(0.001)  # a recorder's pace, not a wait for korven
        writer = threading.Thread(target=record)
        writer.start()
        try:
            proc = self.start_batch("rec.wav", "-R", held="rec.wav")
            if e2e.holds_copies():
                self.catch_long_conversion(proc, "rec.wav")
                appended.clear()
                self.assertTrue(appended.wait(e2e.HANG), "the recorder wrote nothing")
                self.release_copy()
                out, err = proc.communicate(timeout=e2e.HANG)
                out = self.lines("Converting rec.wav ..to.. rec.mel") + out
            else:
                out, err = proc.communicate(timeout=e2e.HANG)
            status = proc.returncode
            self.assertEqual(err, b"")
        finally:
            stop.set()
            writer.join()
        lines = out.decode().split(self.nl)
        self.assertEqual(status, 0)
        self.assertEqual(lines[0], "Converting rec.wav ..to.. rec.mel")
        count = int(re.fullmatch(r"rec\.wav \.\.converted to\.\. rec\.mel Date lenght: (\d+)", lines[1]).group(1))
        # Natively the writer's descriptor is seen too; the change comes first.
        self.assertEqual(lines[2:], [keeping("rec.wav", CHANGED), ""])
        wav = self.read("rec.wav")
        self.assertGreaterEqual(len(wav) - 44, count)
        self.assert_mel("rec.mel", wav[44:44 + count])

    def test_a_wav_appended_to_while_its_deletion_waits_is_kept(self):
        self.write("a.wav", wav_bytes(0xFFFFFFFF, b"orig"))
        self.write_long_wav(0x7FFFFFFF)
        proc, before = self.start_long_conversion()
        with open(self.path("a.wav"), "ab") as f:
            f.write(b"more")
        self.assertIsNone(proc.poll(), "the long conversion ended before a.wav was appended to")
        self.release_copy()
        out, err = proc.communicate(timeout=e2e.HANG)
        self.assertEqual(err, b"")
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(out.split(self.nl.encode())[-2], keeping("a.wav", CHANGED).encode())
        self.assertEqual(self.files(), ["a.mel", "a.wav", "long.mel"])
        self.assert_mel("a.mel", b"orig")
        self.assertEqual(self.read("a.wav"), wav_bytes(0xFFFFFFFF, b"orig") + b"more")

    def test_a_wav_whose_mel_was_replaced_is_kept(self):
        # Another run, or another program, puts its own a.mel in place while
        # this run's deletion of a.wav waits for its group.
        self.write("a.wav", wav_bytes(4, b"orig"))
        self.write_long_wav(0x7FFFFFFF)
        proc, _ = self.start_long_conversion()
        self.write("a.new", b"someone else's")
        os.replace(self.path("a.new"), self.path("a.mel"))
        self.assertIsNone(proc.poll(), "the long conversion ended before a.mel was replaced")
        self.release_copy()
        out, err = proc.communicate(timeout=e2e.HANG)
        self.assertEqual((err, proc.returncode), (b"", 0))
        self.assertEqual(out.split(self.nl.encode())[-2], keeping("a.wav", REPLACED).encode())
        self.assertEqual(self.files(), ["a.mel", "a.wav", "long.mel"])
        self.assertEqual(self.read("a.mel"), b"someone else's")
        self.assertEqual(self.read("a.wav"), wav_bytes(4, b"orig"))

    @posix_only("a writer of the Windows build's own kind holds the file; see the Windows test")
    def test_a_wav_open_for_writing_is_kept_even_unchanged(self):
        self.write("a.wav", wav_bytes(4, b"take"))
        self.write("b.wav", wav_bytes(4, b"done"))
        with open(self.path("a.wav"), "ab"):  # a recorder, paused
            out, status = self.run_korven("*.wav", "-R")
        self.assertEqual(out, self.lines(
            *self.converted_lines("a.wav", "a.mel", 4), *self.converted_lines("b.wav", "b.mel", 4),
            keeping("a.wav", BUSY)))
        self.assertEqual(self.files(), ["a.mel", "a.wav", "b.mel"])

    @posix_only("SIGIO is a POSIX signal")
    def test_a_broken_lease_does_not_end_korven(self):
        # A writer that opens a WAV file in the moment -R holds its lease
        # breaks the lease, and the kernel sends the holder SIGIO.
        self.write("a.wav", wav_bytes(4, b"take"))
        self.write_long_wav(0x7FFFFFFF)
        proc, _ = self.start_long_conversion()
        proc.send_signal(signal.SIGIO)
        self.release_copy()
        out, err = proc.communicate(timeout=e2e.HANG)
        self.assertEqual((err, proc.returncode), (b"", 0))
        self.assertEqual(self.files(), ["a.mel", "long.mel"])

    @windows_only("the Windows half deletes through a handle that a writer's sharing refuses")
    def test_a_wav_opened_for_writing_while_its_deletion_waits_is_kept(self):
        another_program = e2e.helper("another_program")
        if not another_program:
            self.skipTest("the another_program helper was not built")
        self.write("a.wav", wav_bytes(4, b"take"))
        self.write_long_wav(0x7FFFFFFF)
        proc, _ = self.start_long_conversion()
        # A program that shares the file for reading, writing and deletion,
        # so that nothing but the deletion's own sharing can refuse it.
        holder = subprocess.Popen(e2e.EMULATOR + [another_program, "write", "a.wav"], cwd=self.dir, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline().strip(), b"open")
            self.assertIsNone(proc.poll(), "the long conversion ended before a.wav was opened")
            self.release_copy()
            out, err = proc.communicate(timeout=e2e.HANG)
        finally:
            holder.communicate(b"", timeout=e2e.HANG)
        self.assertEqual((err, proc.returncode), (b"", 0))
        self.assertEqual(out.split(self.nl.encode())[-2], keeping("a.wav", BUSY).encode())
        self.assertEqual(self.files(), ["a.mel", "a.wav", "long.mel"])
        self.assertEqual(self.read("a.wav"), wav_bytes(4, b"take"))

    def test_leftover_temporary_files_are_neither_converted_nor_deleted(self):
        leftover = wav_bytes(4, b"junk")
        self.write(".korven-944-0.tmp", leftover)
        self.write(".korven-944-x.tmp", wav_bytes(2, b"ok"))  # not a name korven gives
        # A recording whose MEL name the leftover's would be, were it one:
        # no other entry of that MEL name, so it goes.
        self.write(".korven-944-0.wav", wav_bytes(3, b"rec"))
        self.write("a.wav", wav_bytes(1, b"a"))
        out, status = self.run_korven("*", "-R")
        self.assertEqual(out, self.lines(*self.converted_lines(".korven-944-0.wav", ".korven-944-0.mel", 3),
                                         *self.converted_lines(".korven-944-x.tmp", ".korven-944-x.mel", 2),
                                         *self.converted_lines("a.wav", "a.mel", 1)))
        self.assertEqual(self.files(), [".korven-944-0.mel", ".korven-944-0.tmp", ".korven-944-x.mel", "a.mel"])
        self.assertEqual(self.read(".korven-944-0.tmp"), leftover)


@posix_only("system calls made to fail with seccomp, descriptor limits and strace are Linux's")
class FlushTest(KorvenTest):
    """The flush that -R waits for, through every path it can take."""

    def setUp(self):
        super().setUp()
        self.deny = e2e.helper("deny_syscall")
        if not self.deny:
            self.skipTest("the deny_syscall helper was not built")

    def write_takes(self, count):
        names = ["take%03d.wav" % i for i in range(count)]
        for i, name in enumerate(names):
            self.write(name, wav_bytes(3, samples(3, seed=i)))
        return names

    def run_denied(self, call, error, *args, preexec=None):
        proc = subprocess.run([self.deny, call, error, e2e.KORVEN] + list(args), cwd=self.dir,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=e2e.HANG, preexec_fn=preexec)
        self.assertEqual(proc.stderr, b"")
        return proc.stdout, proc.returncode

    def test_a_refused_syncfs_falls_back_to_bounded_fsyncs(self):
        # A sandbox refuses syncfs; the file by file flush then runs under a
        # descriptor limit that leaves a handful free beside the conversion.
        # Under the limit a round of flushes ends where the descriptors
        # do; without it, where a round is full: groups of more than a
        # round's 64 files.
        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (12, 12))
        for error, limit in [("ENOSYS", low_limit), ("EPERM", low_limit), ("ENOSYS", None)]:
            with self.subTest(error=error, low_limit=bool(limit)):
                names = self.write_takes(300)
                out, status = self.run_denied("syncfs", error, "*.wav", "-R", preexec=limit)
                self.assertEqual(status, 0)
                self.assertEqual(out.count(b" ..converted to.. "), len(names))
                self.assertNotIn(b"Keeping", out)
                self.assertEqual(self.files(), sorted(n[:-4] + ".mel" for n in names))
                for name in self.files():
                    os.remove(self.path(name))

    def test_a_write_only_mel_is_flushed_too(self):
        # The umask makes the MEL file write-only for its owner, who is not
        # root, so reading it to flush it would be refused.
        if os.geteuid() != 0:
            self.skipTest("needs root to run korven as another user")
        os.chmod(self.dir, 0o777)
        self.write("a.wav", wav_bytes(3, b"abc"))
        os.chown(self.path("a.wav"), 65534, 65534)

        def as_nobody():
            os.umask(0o466)
            os.setgid(65534)
            os.setuid(65534)
        out, status = self.run_denied("syncfs", "ENOSYS", "a.wav", "-R", preexec=as_nobody)
        self.assertEqual(out, self.lines(*self.converted_lines("a.wav", "a.mel", 3)))
        self.assertEqual(self.files(), ["a.mel"])
        self.assertEqual(os.stat(self.path("a.mel")).st_mode & 0o777, 0o200)

    def test_a_flush_that_fails_keeps_the_whole_group(self):
        # The file system's flush; or, file by file, the folder's after its
        # files': without it no file of the group is sure of its name.
        folder = os.path.realpath(self.dir)
        for what, prefix in [("syncfs", []), ("the folder's fsync", [self.deny, "syncfs", "ENOSYS", self.deny,
                                                                     "fsync", "EIO", "fd=" + folder])]:
            with self.subTest(failing=what):
                for name in self.files():
                    os.remove(self.path(name))
                names = self.write_takes(3)
                if prefix:
                    out, status = self.run_korven("*.wav", "-R", prefix=prefix)
                else:
                    out, status = self.run_denied("syncfs", "EIO", "*.wav", "-R")
                expected = []
                for i, name in enumerate(names):
                    expected += self.converted_lines(name, name[:-4] + ".mel", 3)
                expected += [keeping(name, NOT_FLUSHED) for name in names]
                self.assertEqual(out, self.lines(*expected))
                self.assertEqual(status, 0)
                self.assertEqual(len(self.files()), 2 * len(names))


@posix_only("a flush beside the conversions is Linux's, on ext4 and xfs")
class FlushBesideTest(KorvenTest):
    """A full group's flush runs while the next group is converted, and its
    WAV files go only once it has ended, and only where it succeeded."""

    GROUP = 1024  # files: a group this full is flushed beside the conversions

    def setUp(self):
        super().setUp()
        self.deny = e2e.helper("deny_syscall")
        if not self.deny:
            self.skipTest("the deny_syscall helper was not built")
        kind = subprocess.run(["stat", "-f", "-c", "%T", self.dir], capture_output=True, text=True).stdout.strip()
        if kind not in ("ext2/ext3", "xfs"):
            fs = MountedFileSystem("ext4")
            self.addCleanup(fs.unmount)
            if fs.reason:
                self.skipTest("the temporary folder is on %s, and %s" % (kind, fs.reason))
            self.dir = os.path.join(fs.path, "rec")  # beside ext4's lost+found
            os.mkdir(self.dir)

    def write_takes(self, count):
        names = ["take%04d.wav" % i for i in range(count)]
        for i, name in enumerate(names):
            self.write(name, wav_bytes(3, samples(3, seed=i)))
        return names

    def test_each_wav_goes_after_a_flush_that_began_once_its_mel_was_placed(self):
        # One file after a full group: the run ends, and its deletions wait,
        # while that group's flush runs. Two groups and more: the first is
        # deleted while the second is converted, once its flush has ended.
        # A group is full only when its 1,024 files are converted within its
        # second: where the machine is too slow for that (a user-mode kernel,
        # a loaded one), every group closes by its age and is flushed at once,
        # which the order must hold for too, and the run is made again.
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        for count in [self.GROUP + 1, 2 * self.GROUP + 100]:
            with self.subTest(files=count):
                for attempt in range(3):
                    for name in self.files():
                        os.remove(self.path(name))
                    if self.check_order(self.write_takes(count)) > 0:
                        break
                else:
                    self.skipTest("no group of 1,024 files was converted within its second here, in three runs")

    def check_order(self, names):
        """Runs korven -R over `names` under strace, checks that each WAV
        file goes after a flush that began once its MEL file was placed, and
        returns how many flushes ran beside the conversions."""
        log = os.path.join(tempfile.gettempdir(), "korven-%d.trace" % os.getpid())
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        # --seccomp-bpf: the calls not traced are not stopped, and the run
        # goes at nearly its own pace.
        proc = subprocess.run(["strace", "-f", "--seccomp-bpf", "-y", "-qq", "-o", log, "-e",
                               "trace=linkat,syncfs,unlinkat", e2e.KORVEN, "*.wav", "-R"], cwd=self.dir,
                              stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=e2e.HANG, env=env)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertNotIn(b"Keeping", proc.stdout)
        self.assertEqual(self.files(), sorted(n[:-4] + ".mel" for n in names))
        with open(log) as f:
            calls = f.read().splitlines()
        main = calls[0].split()[0]
        placed = []          # MEL names, in the order they were placed
        started = {}         # thread -> how many were placed when its syncfs began
        flushed = 0          # how many of `placed` a finished syncfs covers
        beside = 0           # syncfs calls made by another thread than korven's own
        unfinished = {}      # thread -> the start of a call another thread's line cut
        last_start = 0       # how many were placed when the last syncfs began
        for call in calls:
            pid, rest = call.split(None, 1)
            if rest.endswith("<unfinished ...>"):
                unfinished[pid] = rest[:-len("<unfinished ...>")].rstrip()
                if rest.startswith("syncfs("):
                    started[pid] = len(placed)
                    beside += pid != main
                    self.assertFalse(pid == main and len(placed) - last_start >= self.GROUP,
                                     "a full group was flushed on the converting thread")
                    last_start = len(placed)
                continue
            m = re.match(r"<\.\.\. \w+ resumed>(.*)$", rest)
            if m:
                rest = unfinished.pop(pid) + m.group(1)
            done = re.search(r"\)\s+= 0$", rest)
            rest = re.sub(r"\)\s+= ", ") = ", rest)
            if rest.startswith("syncfs("):
                if pid not in started:
                    started[pid] = len(placed)
                    beside += pid != main
                    # A full group is never flushed by the thread that converts.
                    self.assertFalse(pid == main and len(placed) - last_start >= self.GROUP,
                                     "a full group was flushed on the converting thread")
                    last_start = len(placed)
                count = started.pop(pid)
                if done:
                    flushed = max(flushed, count)
            m = UNNAMED_LINKED.search(rest)
            if m and done:
                placed.append(m.group(2))
            m = re.match(r'unlinkat\(\d+<[^>]*>, "([^"]+\.wav)"', rest)
            if m:
                mel = m.group(1)[:-4] + ".mel"
                self.assertIn(mel, placed[:flushed], "%s unlinked before a flush that covers its MEL" % m.group(1))
        return beside

    def test_a_flush_beside_the_conversions_that_fails_or_cant_start(self):
        # The group's WAV files are kept where its flush failed; where it was
        # refused, or no thread could be had for it, every WAV file goes
        # after a flush made the way it always was. The first group is full
        # where its files are converted within its second, else its age
        # closed it, and it is flushed at once: either way the first flush
        # is that group's, and what is kept begins with it.
        total = self.GROUP + 100
        d = self.deny
        for what, prefix, fails in [
                ("syncfs fails", [d, "syncfs", "EIO", "nth=1"], True),
                ("syncfs fails, names one by one", [d, "syncfs", "EIO", "nth=1"], True),
                ("syncfs refused", [d, "syncfs", "ENOSYS"], False),  # file by file from then on
                ("clone3 refused", [d, "clone3", "EPERM"], False),   # no thread: flushed at once
                ("no thread left", [d, "clone3", "EAGAIN"], False),
                ("no clone3, no thread left", [d, "clone3", "ENOSYS", d, "clone", "EAGAIN"], False)]:
            with self.subTest(what):
                for name in self.files():
                    os.remove(self.path(name))
                names = self.write_takes(total)
                # LeakSanitizer's check at the exit needs a thread of its own:
                # a sanitizer build leaves leaks to the other runs.
                quiet = ["env", "ASAN_OPTIONS=%s:detect_leaks=0" % os.environ.get("ASAN_OPTIONS", "")]
                # Names one by one, as a shell gives them: the folder is
                # opened again for each, beside the handle its flush uses.
                patterns = names if "one by one" in what else ["*.wav"]
                out, status = self.run_korven(*patterns, "-R", prefix=quiet + prefix)
                self.assertEqual(status, 0)
                self.assertEqual(out.count(b" ..converted to.. "), total)
                kept_lines = [line for line in out.splitlines(keepends=True) if line.startswith(b"Keeping")]
                kept = len(kept_lines)
                # A flush beside the conversions that failed may have taken
                # the next group's errors: that group is kept too. A first
                # group that its age closed was flushed at once, alone.
                self.assertEqual(kept > 0, fails, kept)
                if kept >= self.GROUP:
                    self.assertEqual(kept, total)
                self.assertEqual(b"".join(kept_lines), self.lines(*[keeping(n, NOT_FLUSHED) for n in names[:kept]]))
                self.assertEqual(self.files(), sorted(names[:kept] + [n[:-4] + ".mel" for n in names]))


@posix_only("strace traces Linux system calls")
@unittest.skipUnless(shutil.which("strace"), "strace is not installed")
class OrderTest(KorvenTest):
    """Every WAV file is unlinked after a flush that followed its MEL file's rename."""

    def trace(self, *wrapper):
        log = os.path.join(tempfile.gettempdir(), "korven-%d.trace" % os.getpid())
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        names = ["take%03d.wav" % i for i in range(40)]
        for i, name in enumerate(names):
            self.write(name, wav_bytes(3, samples(3, seed=i)))
        # LeakSanitizer can't work under ptrace: a sanitizer build leaves leaks to the other runs.
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        proc = subprocess.run(["strace", "-f", "-y", "-qq", "-o", log, "-e",
                               "trace=rename,renameat,renameat2,linkat,syncfs,fsync,fdatasync,unlink,unlinkat"] +
                              list(wrapper) + [e2e.KORVEN, "*.wav", "-R"], cwd=self.dir,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=e2e.HANG,
                              env=env)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(self.files(), sorted(n[:-4] + ".mel" for n in names))
        with open(log) as f:
            return names, f.read().splitlines()

    @staticmethod
    def placed(calls):
        """The MEL names that strace's `calls` show taken, each with whether
        its file was flushed before it took the name: a temporary file
        renamed or linked to it, or a file with no name linked to it (which
        may have been flushed, then linked to its temporary name first)."""
        flushed = set()  # temporary names whose file was flushed
        flushed_unnamed = set()  # descriptors of files with no name, flushed
        placed = {}
        for call in calls:
            m = re.search(r"f(?:data)?sync\(\d+<[^>]*/(\.korven-[^>/]+\.tmp)>\) = 0$", call)
            if m:
                flushed.add(m.group(1))
            m = re.search(r"f(?:data)?sync\((\d+)<[^>]*/#\d+>(?:\(deleted\))?\) = 0$", call)
            if m:
                flushed_unnamed.add(m.group(1))
            # Through the descriptor (root), or through /proc/self/fd.
            m = re.search(r'linkat\((?:(\d+)<[^>]*>(?:\(deleted\))?, ""|AT_FDCWD<[^>]*>, "/proc/self/fd/(\d+)"), '
                          r'\d+<[^>]*>, "(\.korven-[^"]+\.tmp)"', call)
            if m and (m.group(1) or m.group(2)) in flushed_unnamed and call.endswith(") = 0"):
                flushed.add(m.group(3))
            m = re.search(r'(?:rename|link)(?:at2?)?\(.*"(\.korven-[^"]+\.tmp)".*"([^"]+\.mel)".*\) = 0$', call)
            if m:
                placed[m.group(2)] = m.group(1) in flushed
            m = UNNAMED_LINKED.search(call)
            if m and call.endswith(") = 0"):
                placed[m.group(2)] = False
        return placed

    def assert_flushed_before_unlinked(self, names, calls):
        renamed, flushed_after = {}, {}  # MEL -> index of its rename (or link); -> index of a flush after it
        folder = os.path.realpath(self.dir)
        for i, call in enumerate(calls):
            ok = re.search(r"\) = 0$", call)
            m = (re.search(r'(?:rename|link)(?:at2?)?\(.*"([^"]+\.tmp)".*"([^"]+\.mel)"', call) or
                 UNNAMED_LINKED.search(call))
            if m and ok:
                renamed[m.group(2)] = i
                flushed_after.pop(m.group(2), None)
            m = re.search(r"syncfs\(\d+<([^>]+)>\)", call)
            if m and ok and m.group(1) == folder:
                for mel in renamed:
                    flushed_after.setdefault(mel, i)
            m = re.search(r"f(?:data)?sync\(\d+<([^>]+\.mel)>\)", call)
            if m and ok:
                mel = os.path.basename(m.group(1))
                if mel in renamed:
                    flushed_after.setdefault(mel, i)
            m = re.search(r'unlink(?:at)?\(.*"([^"]+\.wav)"', call)
            if m:
                mel = m.group(1)[:-4] + ".mel"
                self.assertIn(mel, flushed_after, "%s unlinked before its MEL was flushed" % m.group(1))
                self.assertLess(flushed_after[mel], i)
        unlinked = [c for c in calls if re.search(r'unlink(?:at)?\(.*\.wav"', c)]
        self.assertEqual(len(unlinked), len(names))

    def test_a_mel_that_replaces_another_is_on_stable_storage_before_its_rename(self):
        # Otherwise a power cut soon after the rename can leave the name
        # holding neither the old MEL file nor the new one. A new name costs
        # no flush of its own: it held nothing to lose.
        # With no name until it takes its own, and under a temporary name.
        log = os.path.join(tempfile.gettempdir(), "korven-%d.trace" % os.getpid())
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        for mode, prefix in [("unnamed", []), ("named", e2e.named_temporaries(self))]:
            with self.subTest(mode=mode):
                for name in self.files():
                    os.remove(self.path(name))
                self.write("new.wav", wav_bytes(3, b"new"))
                self.write("old.wav", wav_bytes(3, b"now"))
                self.write("old.mel", b"the old MEL")
                env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
                proc = subprocess.run(["strace", "-f", "-y", "-qq", "-o", log, "-e",
                                       "trace=rename,renameat,renameat2,linkat,fsync,fdatasync"] + prefix + [e2e.KORVEN, "*.wav"],
                                      cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      timeout=e2e.HANG, env=env)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assert_mel("old.mel", b"now")
                with open(log) as f:
                    calls = f.read().splitlines()
                self.assertEqual(self.placed(calls), {"new.mel": False, "old.mel": True}, calls)

    def test_where_a_rename_cant_refuse_to_replace_a_link_takes_a_new_name(self):
        # A kernel without RENAME_NOREPLACE (or a FUSE server that refuses
        # it): a hard link takes a free name in one step, as the rename
        # would have; only a name that is taken calls for the flush, then the
        # rename over it. No look at the name comes between: a MEL file made
        # by another program at that moment would be replaced unflushed.
        deny = e2e.helper("deny_syscall")
        if not deny:
            self.skipTest("the deny_syscall helper is built only on Linux")
        log = os.path.join(tempfile.gettempdir(), "korven-%d.trace" % os.getpid())
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        self.write("new.wav", wav_bytes(3, b"new"))
        self.write("old.wav", wav_bytes(3, b"now"))
        self.write("old.mel", b"the old MEL")
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        proc = subprocess.run(["strace", "-f", "-y", "-qq", "-o", log, "-e",
                               "trace=newfstatat,linkat,unlinkat,rename,renameat,renameat2,fsync,fdatasync"] +
                              e2e.named_temporaries(self) + [deny, "renameat2", "ENOSYS", e2e.KORVEN, "*.wav"],
                              cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=e2e.HANG, env=env)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(self.files(), ["new.mel", "new.wav", "old.mel", "old.wav"])
        self.assert_mel("new.mel", b"new")
        self.assert_mel("old.mel", b"now")
        with open(log) as f:
            # Without the process ID that -f puts first.
            calls = [re.sub(r"^\d+\s+", "", c) for c in f.read().splitlines() if ".korven-" in c or '.mel"' in c]
        for mel, linked in [("new.mel", ") = 0"), ("old.mel", "EEXIST")]:
            with self.subTest(mel=mel):
                link = [i for i, c in enumerate(calls) if c.startswith("linkat(") and '"%s"' % mel in c]
                self.assertEqual(len(link), 1, calls)
                self.assertIn(linked, calls[link[0]])
                temp = re.search(r'"(\.korven-[^"]+\.tmp)"', calls[link[0]]).group(1)
                made = min(i for i, c in enumerate(calls) if temp in c)
                looks = [c for c in calls[made:link[0]] if '"%s"' % mel in c]
                self.assertEqual(looks, [c for c in looks if c.startswith("renameat2(")], calls)
        after = calls[link[0] + 1:]
        flushed = [i for i, c in enumerate(after) if re.search(r"^f(?:data)?sync\(\d+<[^>]*/\.korven-", c)]
        renamed = [i for i, c in enumerate(after) if re.search(r'^renameat\(.*"old\.mel"\) = 0', c)]
        self.assertTrue(flushed and renamed and flushed[0] < renamed[0], after)

    def test_the_folder_is_flushed_after_its_deletions_where_no_journal_orders_them(self):
        # A file system without a journal (vfat; ntfs-3g, exFAT through
        # FUSE) rewrites a folder's index in several writes, in its own
        # time: no deletion of korven's may still wait in a cache when it is
        # done. A journal commits each whole, and a cut can only undo it:
        # there the next group's flush takes them.
        tried = []
        for kind, flushed_after in [("vfat", True), ("bindfs", True), ("ext4", False)]:
            fs = MountedFileSystem(kind)
            self.addCleanup(fs.unmount)
            if not fs.mounted:
                tried.append(fs.reason)
                continue
            with self.subTest(file_system=kind):
                self.dir = os.path.join(fs.path, "rec")  # beside ext4's lost+found
                os.mkdir(self.dir)
                names, calls = self.trace()
                folder = os.path.realpath(self.dir)
                unlinked = [i for i, c in enumerate(calls) if re.search(r'unlinkat\(.*"take\d+\.wav", 0\) = 0$', c)]
                self.assertEqual(len(unlinked), len(names))
                flushed = [i for i, c in enumerate(calls) if re.search(r"fsync\(\d+<%s>\) = 0$" % re.escape(folder), c)]
                self.assertEqual(bool([i for i in flushed if i > unlinked[-1]]), flushed_after, calls[unlinked[-1]:])
        if len(tried) == 3:
            self.skipTest("; ".join(tried))

    def test_a_file_system_that_refuses_a_rename_that_cant_replace(self):
        # FUSE passes RENAME_NOREPLACE to its server, and bindfs refuses it:
        # a new MEL name is taken by a hard link instead, in one step. A MEL
        # file that replaces an old one is still on stable storage before
        # its rename, and each MEL file is flushed before its WAV file goes.
        fs = MountedFileSystem("bindfs")
        self.addCleanup(fs.unmount)
        if fs.reason:
            self.skipTest(fs.reason)
        self.dir = fs.path
        log = os.path.join(tempfile.gettempdir(), "korven-%d.trace" % os.getpid())
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        names = ["a.wav", "b.wav", "c.wav", "d.wav"]
        for i, name in enumerate(names):
            self.write(name, wav_bytes(3, samples(3, seed=i)))
        self.write("b.mel", b"the old MEL of b")
        self.write("d.mel", b"the old MEL of d")
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        proc = subprocess.run(["strace", "-f", "-y", "-qq", "-o", log, "-e",
                               "trace=rename,renameat,renameat2,linkat,syncfs,fsync,fdatasync,unlink,unlinkat",
                               e2e.KORVEN, "*.wav", "-R"], cwd=self.dir, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=e2e.HANG, env=env)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        expected = []
        for name in names:
            expected += self.converted_lines(name, name[:-4] + ".mel", 3)
        self.assertEqual(proc.stdout, self.lines(*expected))
        self.assertEqual(self.files(), ["a.mel", "b.mel", "c.mel", "d.mel"])
        for i, name in enumerate(names):
            self.assert_mel(name[:-4] + ".mel", samples(3, seed=i))
        with open(log) as f:
            calls = f.read().splitlines()
        refused = [m.group(1) for m in (re.search(
            r'renameat2\(.*"[^"]+\.tmp".*"([^"]+\.mel)", RENAME_NOREPLACE\) = -1 EINVAL', c) for c in calls) if m]
        self.assertEqual(refused, ["a.mel", "c.mel"], calls)
        self.assertEqual(self.placed(calls), {"a.mel": False, "b.mel": True, "c.mel": False, "d.mel": True}, calls)
        self.assertFalse([c for c in calls if "syncfs(" in c])
        self.assert_flushed_before_unlinked(names, calls)

    def mount_placed_and_replaced(self, kind):
        """Mounts a new file system of `kind` as the test's folder, with a.wav
        to d.wav there, c.wav beside an older c.mel. Returns it and the WAV
        names; skips the test where it can't be mounted."""
        fs = MountedFileSystem(kind)
        self.addCleanup(fs.unmount)
        if fs.reason:
            self.skipTest(fs.reason)
        self.dir = fs.path
        names = ["a.wav", "b.wav", "c.wav", "d.wav"]
        for i, name in enumerate(names):
            self.write(name, wav_bytes(3, samples(3, seed=i)))
        self.write("c.mel", b"the old MEL of c")
        return fs, names

    def test_the_mel_files_placed_before_a_replacement_are_flushed_before_its_first_flush(self):
        # On btrfs a flush that writes a folder's new names writes no data
        # of the files they lead to, and on FUSE a folder's entries are
        # written apart from its files': a power cut after the flush of a
        # replacement would leave a.mel and b.mel empty there, or holding
        # other bytes, under their full size. On btrfs one syncfs flushes
        # them; where it is refused, each is flushed, the data of both
        # written first, for one file's flush may write the other's name.
        # ext4 commits data before names: nothing more is flushed there.
        # d.mel, placed after, waits for the next flush in every case.
        deny = e2e.helper("deny_syscall")
        if not deny:
            self.skipTest("the deny_syscall helper is built only on Linux")
        log = os.path.join(tempfile.gettempdir(), "korven-%d.trace" % os.getpid())
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        cases = [  # file system, syncfs refused, how a.mel and b.mel are flushed first
            ("btrfs", False, "syncfs"), ("btrfs", True, "data first"), ("bindfs", False, "each"),
            ("ext4", False, None)]
        for kind, refused, flushed in cases:
            with self.subTest(fs=kind, syncfs_refused=refused):
                fs, names = self.mount_placed_and_replaced(kind)
                env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
                proc = subprocess.run(["strace", "-f", "-y", "-qq", "-o", log, "-e",
                                       "trace=rename,renameat,renameat2,linkat,syncfs,fsync,fdatasync,sync_file_range"]
                                      + ([deny, "syncfs", "ENOSYS"] if refused else []) + [e2e.KORVEN, "*.wav"],
                                      cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=e2e.HANG, env=env)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                for i, name in enumerate(names):
                    self.assert_mel(name[:-4] + ".mel", samples(3, seed=i))
                with open(log) as f:
                    calls = f.read().splitlines()
                flushes = [(i, m.group(1)) for i, m in enumerate(
                    re.search(r"f(?:data)?sync\(\d+<([^>]*)>(?:\(deleted\))?\) = 0$", c) for c in calls) if m]
                mels = [os.path.basename(path) for _, path in flushes if path.endswith(".mel")]
                others = [i for i, path in flushes if not path.endswith(".mel")]
                self.assertTrue(others, calls)  # the replacement's own flushes
                synced = [i for i, c in enumerate(calls) if re.search(r"^\d+ +syncfs\(.*\) = 0$", c)]
                written = [i for i, c in enumerate(calls) if re.search(
                    r"sync_file_range\(\d+<[^>]*/[ab]\.mel>, 0, 0, .*SYNC_FILE_RANGE_WAIT_AFTER\) = 0$", c)]
                self.assertEqual(len(written), 2 if flushed == "data first" else 0, calls)
                self.assertEqual(len(synced), 1 if flushed == "syncfs" else 0, calls)
                if flushed == "syncfs":
                    self.assertLess(synced[0], others[0], calls)
                    self.assertFalse([m for m in mels if m != "c.mel"], calls)
                elif flushed:
                    self.assertEqual(sorted(mels[:2]), ["a.mel", "b.mel"], calls)
                    first = max(i for i, path in flushes if path.endswith(("/a.mel", "/b.mel")))
                    self.assertLess(max(written + [first]), others[0], calls)
                    self.assertNotIn("d.mel", mels, calls)
                else:
                    self.assertFalse([m for m in mels if m != "c.mel"], calls)
                fs.unmount()

    def test_a_placed_mels_flush_that_fails_before_a_replacement_keeps_its_wav(self):
        # The flush before c.mel's replacement fails; the group's flush
        # after it finds nothing left to report, but a.wav and b.wav stay.
        deny = e2e.helper("deny_syscall")
        if not deny:
            self.skipTest("the deny_syscall helper is built only on Linux")
        fs, names = self.mount_placed_and_replaced("btrfs")
        proc = subprocess.run([deny, "syncfs", "EIO", "nth=1", e2e.KORVEN, "*.wav", "-R"], cwd=self.dir,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=e2e.HANG)
        self.assertEqual(proc.stderr, b"")
        expected = [line for name in names for line in self.converted_lines(name, name[:-4] + ".mel", 3)]
        self.assertEqual(proc.stdout, self.lines(*expected, keeping("a.wav", NOT_FLUSHED),
                                                 keeping("b.wav", NOT_FLUSHED)))
        self.assertEqual(self.files(), ["a.mel", "a.wav", "b.mel", "b.wav", "c.mel", "d.mel"])

    def test_a_mel_whose_wav_is_kept_waits_for_the_next_flush_before_a_replacement(self):
        # a.wav holds bytes past its samples and is kept, so a.mel is in no
        # group; the group of the next 1,024 files is flushed file by file
        # (syncfs refused) before z.mel replaces an older one. a.mel, still
        # unflushed, is flushed before that replacement's first flush.
        deny = e2e.helper("deny_syscall")
        if not deny:
            self.skipTest("the deny_syscall helper is built only on Linux")
        fs = MountedFileSystem("btrfs")
        self.addCleanup(fs.unmount)
        if fs.reason:
            self.skipTest(fs.reason)
        self.dir = fs.path
        self.write("a.wav", wav_bytes(3, b"abc") + b"not a sample")
        names = ["take%04d.wav" % i for i in range(1024)]
        for i, name in enumerate(names):
            self.write(name, wav_bytes(3, samples(3, seed=i)))
        self.write("z.wav", wav_bytes(3, b"zzz"))
        self.write("z.mel", b"the old MEL of z")
        log = os.path.join(tempfile.gettempdir(), "korven-%d.trace" % os.getpid())
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        proc = subprocess.run(["strace", "-f", "-y", "-qq", "-o", log, "-e", "trace=fsync,syncfs",
                               deny, "syncfs", "ENOSYS", e2e.KORVEN, "*.wav", "-R"], cwd=self.dir,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=e2e.HANG, env=env)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn(self.lines(keeping("a.wav", "it holds bytes that were not converted")), proc.stdout)
        self.assertEqual(self.files(), ["a.mel", "a.wav"] + [n[:-4] + ".mel" for n in names] + ["z.mel"])
        with open(log) as f:
            flushed = [os.path.basename(m.group(1)) for m in (
                re.search(r"fsync\(\d+<([^>]*)>(?:\(deleted\))?\) = 0$", c) for c in f) if m]
        # The first group's flushes: each of its files, then the folder. A
        # group closes at 1,024 files or after a second, whichever comes
        # first, so on a slow machine more than one group may come before
        # the replacement: a.mel is in none of them, and is flushed after
        # the first and before the replacement's first flush.
        folder = os.path.basename(os.path.realpath(self.dir))
        group_end = flushed.index(folder)
        self.assertNotIn("a.mel", flushed[:group_end])
        replacement = next((i for i, name in enumerate(flushed) if name.startswith(".korven-")), None)
        self.assertIsNotNone(replacement, flushed[group_end:])
        self.assertIn("a.mel", flushed[group_end:replacement], flushed[group_end:])

    def test_with_syncfs(self):
        names, calls = self.trace()
        self.assertTrue(any("syncfs(" in c for c in calls))
        self.assert_flushed_before_unlinked(names, calls)

    def test_with_fsync_of_each_file_where_one_syncfs_is_not_known_to_do(self):
        # vfat's syncfs writes the files out but sends the device no cache
        # flush, FUSE's never reaches its server, and an overlay's is only as
        # good as the file system under it: there each file is flushed.
        for kind, fs in mounted_file_systems(self, ["vfat", "overlay"]):
            with self.subTest(file_system=kind):
                self.dir = fs.path
                names, calls = self.trace()
                self.assertFalse([c for c in calls if "syncfs(" in c])
                fsyncs = [c for c in calls if re.search(r"fsync\(\d+<[^>]+\.mel>\) = 0", c)]
                self.assertEqual(len(fsyncs), len(names))
                self.assert_flushed_before_unlinked(names, calls)

    def test_with_fsync_of_each_file(self):
        deny = e2e.helper("deny_syscall")
        if not deny:
            self.skipTest("the deny_syscall helper was not built")
        names, calls = self.trace(deny, "syncfs", "ENOSYS")
        self.assertEqual(len([c for c in calls if re.search(r"fsync\(\d+<[^>]+\.mel>\) = 0", c)]), len(names))
        self.assert_flushed_before_unlinked(names, calls)


@posix_only("FUSE (bindfs) and vfat are mounted on Linux")
class ReplacementTest(KorvenTest):
    """Where a file system writes a folder's entries apart from its files'
    (FUSE, vfat), an old MEL file is held until its replacement and the
    folder are on stable storage; on FUSE it is held open, for a FUSE
    server frees a file that nothing holds open in the rename itself."""

    def mount(self, kind):
        fs = MountedFileSystem(kind)
        self.addCleanup(fs.unmount)
        if fs.reason:
            self.skipTest(fs.reason)
        self.dir = fs.path
        return fs

    def traced(self, *args, trace="open,openat,renameat,renameat2,close", preexec=None):
        """Runs korven under strace; returns its output and strace's lines,
        without the process ID."""
        log = os.path.join(tempfile.gettempdir(), "korven-%d.trace" % os.getpid())
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        proc = subprocess.run(["strace", "-f", "-y", "-qq", "-o", log, "-e", "trace=" + trace, e2e.KORVEN] +
                              list(args), cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=e2e.HANG, env=env, preexec_fn=preexec)
        self.assertEqual(proc.stderr, b"")
        with open(log) as f:
            return proc.stdout, proc.returncode, [re.sub(r"^\d+\s+", "", c) for c in f.read().splitlines()]

    def test_an_old_mel_on_fuse_is_held_open_across_its_replacement(self):
        if not shutil.which("strace"):
            self.skipTest("strace not found (Debian: strace)")
        self.mount("bindfs")
        self.write("old.wav", wav_bytes(3, b"now"))
        self.write("old.mel", b"the old MEL")
        out, status, calls = self.traced("*.wav", "-R")
        self.assertEqual(out, self.lines(*self.converted_lines("old.wav", "old.mel", 3)))
        self.assertEqual(status, 0)
        self.assertEqual(self.files(), ["old.mel"])
        self.assert_mel("old.mel", b"now")
        # Opened for reading through the descriptor that named it, never by its name again.
        opened = [(i, m.group(1)) for i, m in enumerate(re.search(
            r'^open(?:at)?\((?:AT_FDCWD<[^>]*>, )?"/proc/self/fd/\d+", O_RDONLY[^)]*\) = (\d+)<[^>]*/old\.mel>', c)
            for c in calls) if m]
        renamed = [i for i, c in enumerate(calls) if re.search(r'^renameat2?\(.*"old\.mel".*\) = 0$', c)]
        self.assertEqual(len(opened), 1, calls)
        self.assertEqual(len(renamed), 1, calls)
        held_at, fd = opened[0]
        closed = [i for i, c in enumerate(calls) if c.startswith("close(%s<" % fd) and i > held_at]
        self.assertTrue(held_at < renamed[0] < closed[0], calls)

    def test_many_old_mels_on_fuse_under_a_low_descriptor_limit(self):
        self.mount("bindfs")
        names = ["take%02d.wav" % i for i in range(40)]
        for i, name in enumerate(names):
            self.write(name, wav_bytes(3, samples(3, seed=i)))
            self.write(name[:-4] + ".mel", b"an old MEL")
        out, status = self.run_korven("*.wav", "-R", preexec=lambda: resource.setrlimit(
            resource.RLIMIT_NOFILE, (12, resource.getrlimit(resource.RLIMIT_NOFILE)[1])))
        expected = []
        for name in names:
            expected += self.converted_lines(name, name[:-4] + ".mel", 3)
        self.assertEqual(out, self.lines(*expected))
        self.assertEqual(status, 0)
        self.assertEqual(self.files(), sorted(n[:-4] + ".mel" for n in names))
        for i, name in enumerate(names):
            self.assert_mel(name[:-4] + ".mel", samples(3, seed=i))

    def test_an_old_mel_name_that_holds_a_fifo_or_a_device_is_never_opened(self):
        if not shutil.which("strace"):
            self.skipTest("strace not found (Debian: strace)")
        self.mount("bindfs")
        self.write("fifo.wav", wav_bytes(3, b"fif"))
        os.mkfifo(self.path("fifo.mel"))
        specials = ["fifo.mel"]
        if os.geteuid() == 0:
            self.write("device.wav", wav_bytes(3, b"dev"))
            os.mknod(self.path("device.mel"), 0o600 | stat.S_IFCHR, os.makedev(1, 3))  # /dev/null's
            specials.append("device.mel")
        out, status, calls = self.traced("*.wav")
        self.assertEqual(status, 0)
        expected = []
        for name in sorted(specials):
            expected += self.converted_lines(name[:-4] + ".wav", name, 3)
        self.assertEqual(out, self.lines(*expected))
        for name in specials:
            self.assertTrue(stat.S_ISREG(os.lstat(self.path(name)).st_mode), name)
        # Until the rename over it, a look through O_PATH names it; nothing opens it.
        for name in specials:
            renamed = [i for i, c in enumerate(calls) if re.search(r'^renameat2?\(.*"%s"\) = 0$' % name, c)]
            self.assertEqual(len(renamed), 1, calls)
            opens = [c for c in calls[:renamed[0]] if re.search(r"= \d+<[^>]*/%s>$" % re.escape(name), c) and
                     "O_PATH" not in c]
            self.assertEqual(opens, [], calls)

    def test_a_failed_flush_after_a_replacement_keeps_its_wav(self):
        deny = e2e.helper("deny_syscall")
        if not deny:
            self.skipTest("the deny_syscall helper is built only on Linux")
        for kind, fs in mounted_file_systems(self, ["bindfs", "vfat"]):
            # The first flush of each after b's rename is the one its replacement takes.
            for flushed, denial in [("the folder", "fd=" + fs.path), ("the new b.mel", "fd=*/b.mel")]:
                with self.subTest(file_system=kind, flushed=flushed):
                    self.dir = fs.path
                    for name in self.files():
                        os.remove(self.path(name))
                    for name in ["a", "b", "c"]:
                        self.write(name + ".wav", wav_bytes(1, name.encode()))
                    self.write("b.mel", b"the old MEL of b")
                    out, status = self.run_korven("*.wav", "-R", prefix=[deny, "fsync", "EIO", denial, "nth=1"])
                    self.assertEqual(out, self.lines(*self.converted_lines("a.wav", "a.mel", 1),
                                                     *self.converted_lines("b.wav", "b.mel", 1),
                                                     keeping("b.wav", NOT_FLUSHED),
                                                     *self.converted_lines("c.wav", "c.mel", 1)))
                    self.assertEqual(status, 0)
                    self.assertEqual(self.files(), ["a.mel", "b.mel", "b.wav", "c.mel"])
                    self.assert_mel("b.mel", b"b")


class WhileTheBatchRunsTest(HeldBatch, LongConversion, KorvenTest):
    def start_past_first_group(self):
        """Starts korven over a.wav, fillers and long.wav, and returns once
        its copy of long.wav is held, a.wav's group flushed before it: the
        process, its output and the lines read so far."""
        self.write("a.wav", wav_bytes(1, b"a"))
        self.write_fillers(self.dir, "f")
        self.write_long_wav(0xFFFFFFFF)
        hold, fds = self.hold_copy("long.wav")
        proc, out = self.start_held(["*.wav", "-R"], prefix=hold, child=False, pass_fds=fds)
        # korven waits on the fillers' lines, a.wav converted and its
        # deletion pending. What is tested is a rule of time: a group is
        # flushed once it is a second old. Waiting longer can't fail it.
        time.sleep(1.2)
        lines = self.read_through(out, self.lines("Converting long.wav ..to.. long.mel"))
        self.catch_held_copy(proc)
        return proc, out, lines

    def test_early_wavs_are_deleted_while_a_later_conversion_runs(self):
        proc, out, lines = self.start_past_first_group()
        self.assertTrue(lines.startswith(self.lines(*self.converted_lines("a.wav", "a.mel", 1))), lines[:200])
        self.assertNotIn("a.wav", self.files())
        self.assertIsNone(proc.poll(), "the long conversion ended before a.wav's deletion was looked for")
        proc.send_signal(signal.SIGINT)
        self.finish_held(proc, out)
        self.assert_mel("a.mel", b"a")

    def test_a_file_given_a_shared_mel_name_after_an_earlier_group_is_still_seen(self):
        # The folder was listed for a.wav's group, before long.txt had its
        # name: long.wav's check must still find it, however it came, and
        # after more names than the system keeps a note of.
        def made():
            self.write("long.txt", b"notes")

        def moved_in():
            self.write("notes.tmp", b"notes")
            os.rename(self.path("notes.tmp"), self.path("long.txt"))

        def linked():
            self.write("store/notes", b"notes")
            os.link(self.path("store/notes"), self.path("long.txt"))

        def after_many():
            for i in range(17000):  # past inotify's 16,384 events by default
                with open(self.path("n%05d" % i), "wb"):
                    pass
            made()
        cases = [("made", made), ("moved in", moved_in)]
        if not e2e.WINDOWS:
            cases += [("linked", linked), ("made after many others", after_many)]
        for label, make in cases:
            with self.subTest(how=label):
                empty_with_store(self)
                proc, out, _ = self.start_past_first_group()
                self.assertNotIn("a.wav", self.files())
                make()
                self.release_copy()
                lines, status = self.finish_held(proc, out)
                self.assertEqual(status, 0)
                self.assertTrue(lines.endswith(self.lines(
                    keeping("long.wav", "long.txt would also be converted to long.mel"))), lines[-300:])
                self.assertIn("long.wav", self.files())
                self.assertEqual(self.read("long.txt"), b"notes")


class RewrittenWavTest(HeldBatch, KorvenTest):
    def test_a_rewrite_that_keeps_its_size_and_time_is_not_deleted(self):
        # Rewritten in place after its conversion, its modification time set
        # back: only the change time, which no program can set back, tells.
        self.write("a.wav", wav_bytes(4, b"take"))
        self.write_fillers(self.dir, "f")
        proc, out = self.start_held(["*.wav", "-R"])
        self.assertIn("a.mel", self.files())
        before = os.stat(self.path("a.wav"))
        with open(self.path("a.wav"), "r+b") as f:
            f.seek(44)
            f.write(b"redo")
        os.utime(self.path("a.wav"), ns=(before.st_atime_ns, before.st_mtime_ns))
        lines, status = self.finish_held(proc, out)
        self.assertEqual(status, 0)
        self.assertIn(self.lines("Keeping a.wav: it changed after it was converted"), lines)
        self.assertEqual(self.read("a.wav"), wav_bytes(4, b"redo"))
        self.assert_mel("a.mel", b"take")

    def test_a_wav_made_unreadable_after_its_conversion_is_kept_as_changed(self):
        # Its mode taken away once converted: the open before its deletion
        # fails (refused here whoever runs korven, root too), and its change
        # time tells that it changed. Unchanged, the same refusal is kept
        # silent (the fault table of test_faults).
        deny = e2e.helper("deny_syscall")
        if not deny:
            self.skipTest("the deny_syscall helper is built only on Linux")
        self.write("a.wav", wav_bytes(4, b"take"))
        self.write_fillers(self.dir, "f")
        proc, out = self.start_held(["*.wav", "-R"], prefix=[deny, "openat", "EACCES", "name=a.wav", "nth=2"])
        self.assertIn("a.mel", self.files())
        os.chmod(self.path("a.wav"), 0)
        lines, status = self.finish_held(proc, out)
        self.assertEqual(status, 0)
        self.assertIn(self.lines("Keeping a.wav: it changed after it was converted"), lines)
        os.chmod(self.path("a.wav"), 0o644)
        self.assertEqual(self.read("a.wav"), wav_bytes(4, b"take"))
        self.assert_mel("a.mel", b"take")


    def test_a_wav_replaced_under_its_name_is_kept(self):
        # The file that was read may still be open for its check: another
        # file put in its place is looked at, never taken for it.
        self.write("a.wav", wav_bytes(4, b"take"))
        self.write_fillers(self.dir, "f")
        proc, out = self.start_held(["*.wav", "-R"])
        self.write("a.new", wav_bytes(4, b"take"))
        os.replace(self.path("a.new"), self.path("a.wav"))
        lines, status = self.finish_held(proc, out)
        self.assertEqual(status, 0)
        self.assertIn(self.lines("Keeping a.wav: it changed after it was converted"), lines)
        self.assertEqual(self.read("a.wav"), wav_bytes(4, b"take"))
        self.assert_mel("a.mel", b"take")


@posix_only("symbolic links are made with os.symlink")
class LinkedWavTest(HeldBatch, KorvenTest):
    def test_a_linked_wav_is_deleted_as_a_link_only_while_it_leads_to_what_was_read(self):
        # -R removes the link, never what it leads to, and only while it
        # still leads to the very file that was read.
        def retarget():
            os.remove(self.path("song.wav"))
            os.symlink("store/other.wav", self.path("song.wav"))

        def replace_target():
            with open(self.path("store/new"), "wb") as f:
                f.write(wav_bytes(4, b"new!"))
            os.replace(self.path("store/new"), self.path("store/take.wav"))
        cases = [  # what happens while the deletion waits, whether the link is kept, take.wav after
            ("nothing", None, False, wav_bytes(4, b"take")),
            ("the link now leads elsewhere", retarget, True, wav_bytes(4, b"take")),
            ("another file in its target's place", replace_target, True, wav_bytes(4, b"new!")),
        ]
        for label, change, kept, target in cases:
            with self.subTest(change=label):
                empty_with_store(self)
                self.write("store/take.wav", wav_bytes(4, b"take"))
                self.write("store/other.wav", wav_bytes(5, b"other"))
                os.symlink("store/take.wav", self.path("song.wav"))
                self.write_fillers(self.dir, "t")
                proc, out = self.start_held(["*.wav", "-R"])
                if change:
                    change()
                lines, status = self.finish_held(proc, out)
                self.assertEqual(status, 0)
                self.assertTrue(lines.startswith(self.lines(*self.converted_lines("song.wav", "song.mel", 4))))
                self.assertEqual(lines.count(b"Keeping "), 1 if kept else 0, lines[-300:])
                if kept:
                    self.assertTrue(lines.endswith(self.lines(keeping("song.wav", CHANGED))))
                self.assertEqual(os.path.islink(self.path("song.wav")), kept)
                self.assert_mel("song.mel", b"take")
                self.assertEqual(self.files("store"), ["other.wav", "take.wav"])
                self.assertEqual(self.read("store/take.wav"), target)
                self.assertEqual(self.read("store/other.wav"), wav_bytes(5, b"other"))


@posix_only("hard links, and a pipe held full")
class DeletionGroupsTest(HeldBatch, KorvenTest):
    def test_one_recording_under_several_names_is_converted_and_deleted_under_each(self):
        self.write("l1.wav", wav_bytes(4, b"take"))
        os.link(self.path("l1.wav"), self.path("l2.wav"))
        os.link(self.path("l1.wav"), self.path("l3.wav"))
        out, status = self.run_korven("*.wav", "-R")
        self.assertEqual(out, self.lines(*self.converted_lines("l1.wav", "l1.mel", 4),
                                         *self.converted_lines("l2.wav", "l2.mel", 4),
                                         *self.converted_lines("l3.wav", "l3.mel", 4)))
        self.assertEqual(status, 0)
        self.assertEqual(self.files(), ["l1.mel", "l2.mel", "l3.mel"])

    def test_a_name_of_a_recording_that_another_program_linked_meanwhile_is_kept(self):
        # Only this run's own deletions are excused: a link made by someone
        # else changes the file's change time, and that is a change.
        self.write("a.wav", wav_bytes(1, b"a"))
        self.write_fillers(self.dir, "f")
        proc, out = self.start_held(["*.wav", "-R"])
        os.link(self.path("a.wav"), self.path("elsewhere"))
        lines, status = self.finish_held(proc, out)
        self.assertEqual(status, 0)
        self.assertIn(self.lines("Keeping a.wav: it changed after it was converted"), lines)

    def test_a_mel_name_given_to_a_link_before_the_flush_keeps_only_its_own_wav(self):
        # File by file, as where one syncfs isn't trusted: the link is not
        # what this run wrote, and only its WAV file is kept, with the reason.
        deny = e2e.helper("deny_syscall")
        if not deny:
            self.skipTest("the deny_syscall helper is built only on Linux")
        for name in ["a", "b", "c"]:
            self.write(name + ".wav", wav_bytes(1, name.encode()))
        self.write_fillers(self.dir, "f")
        proc, out = self.start_held(["*.wav", "-R"], prefix=[deny, "syncfs", "ENOSYS"], child=False)
        os.remove(self.path("a.mel"))
        os.symlink("elsewhere", self.path("a.mel"))
        lines, status = self.finish_held(proc, out)
        self.assertEqual(status, 0)
        self.assertIn(self.lines("Keeping a.wav: its MEL file was replaced"), lines)
        self.assertNotIn(b"could not be flushed", lines)
        left = self.files()
        self.assertIn("a.wav", left)
        self.assertNotIn("b.wav", left)
        self.assertNotIn("c.wav", left)

    def test_a_mel_file_moved_away_and_linked_to_before_the_flush_keeps_its_wav(self):
        # File by file: the flush passes over the link, for it is not the
        # file written, and so must the check before the deletion; the MEL
        # file it leads to was never flushed by its name.
        deny = e2e.helper("deny_syscall")
        if not deny:
            self.skipTest("the deny_syscall helper is built only on Linux")
        for name in ["a", "b"]:
            self.write(name + ".wav", wav_bytes(1, name.encode()))
        self.write_fillers(self.dir, "f")
        os.mkdir(self.path("moved"))
        proc, out = self.start_held(["*.wav", "-R"], prefix=[deny, "syncfs", "ENOSYS"], child=False)
        os.rename(self.path("a.mel"), self.path("moved/a.mel"))
        os.symlink("moved/a.mel", self.path("a.mel"))
        lines, status = self.finish_held(proc, out)
        self.assertEqual(status, 0)
        self.assertIn(self.lines("Keeping a.wav: its MEL file was replaced"), lines)
        self.assertNotIn(b"could not be flushed", lines)
        self.assertEqual(self.read("a.wav"), wav_bytes(1, b"a"))
        self.assertNotIn("b.wav", self.files())

    def test_names_across_many_folders_need_few_descriptors(self):
        # What a shell gives for */*.wav: one folder for each name.
        for descriptors, count in [(128, 200), (30, 100)]:
            with self.subTest(descriptors=descriptors):
                for name in os.listdir(self.dir):
                    shutil.rmtree(self.path(name))
                names = []
                for i in range(count):
                    os.mkdir(self.path("d%03d" % i))
                    self.write("d%03d/x.wav" % i, wav_bytes(1, b"x"))
                    names.append("d%03d/x.wav" % i)

                def few_descriptors():
                    resource.setrlimit(resource.RLIMIT_NOFILE,
                                       (descriptors, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
                out, status = self.run_korven(*names, "-R", preexec=few_descriptors)
                expected = []
                for name in names:
                    expected += self.converted_lines(name, name[:-4] + ".mel", 1)
                self.assertEqual(out, self.lines(*expected))
                self.assertEqual(status, 0)
                for i in range(count):
                    self.assertEqual(os.listdir(self.path("d%03d" % i)), ["x.mel"])

    def test_a_group_larger_than_the_descriptors_left_is_deleted_whole(self):
        # Only some of the group's WAV files stay open for their checks
        # under a low limit; the others are opened again. Over several full
        # groups, those deleted and waiting for their close count among them.
        for descriptors, count in [(300, 400), (32, 400), (300, 2600)]:
            with self.subTest(descriptors=descriptors, files=count):
                for name in self.files():
                    os.remove(self.path(name))
                names = ["take%04d.wav" % i for i in range(count)]
                for i, name in enumerate(names):
                    self.write(name, wav_bytes(1, bytes([i % 256])))

                def few_descriptors():
                    resource.setrlimit(resource.RLIMIT_NOFILE,
                                       (descriptors, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
                out, status = self.run_korven("*.wav", "-R", preexec=few_descriptors)
                self.assertEqual(status, 0)
                self.assertEqual(out.count(b" ..converted to.. "), len(names))
                self.assertNotIn(b"Keeping", out)
                self.assertNotIn(b"cannot", out)
                self.assertEqual(self.files(), sorted(n[:-4] + ".mel" for n in names))

    def test_a_kept_wav_of_one_group_is_reported_once(self):
        self.write("a.wav", wav_bytes(1, b"a"))
        # More than one group's worth behind it, so that two groups follow.
        self.write_fillers(self.dir, "f", count=1100)
        proc, out = self.start_held(["*.wav", "-R"])
        with open(self.path("a.wav"), "ab") as f:
            f.write(b"more")
        lines, status = self.finish_held(proc, out)
        self.assertEqual(status, 0)
        self.assertEqual(lines.count(b"Keeping a.wav: it changed after it was converted"), 1, lines[-500:])
        self.assertEqual(len(self.files()), 1101 + 1)  # every MEL file, and a.wav


if __name__ == "__main__":
    e2e.main()
