#!/usr/bin/env python3
"""End-to-end tests of what a failed conversion leaves behind (descriptors,
signal mask), of signals from outside (nohup, Ctrl+C at the pause), of
deletion while the batch runs, and of names and patterns at their limits.
See e2e.py for how to run them."""

import fcntl
import os
import signal
import subprocess
import time

import e2e
from e2e import KorvenTest, LongConversion, posix_only, wav_bytes

try:
    import resource
except ImportError:  # not on Windows' Python; the tests that need it are POSIX only
    resource = None

# korven gives up on a temporary file after this many names that are taken.
TEMPORARY_NAME_TRIES = 100
# Each way a conversion can fail, with the letter its WAV's name begins with:
# taken temporary names first, as they are korven's first ones.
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
    def test_failed_conversions_leak_no_descriptor(self):
        # With a few descriptors to spare, a leak on any failure would leave
        # the last WAV unopenable.
        per_kind = 24
        expected = []
        for kind, letter in FAILURES:
            for i in range(per_kind):
                expected += self.make_failure(kind, "%s%02d" % (letter, i))
        self.write("z.wav", wav_bytes(1, b"z"))
        expected += self.converted_lines("z.wav", "z.mel", 1)

        def prepare():
            self.take_temporary_names(per_kind)
            self.limit_file_size()
            resource.setrlimit(resource.RLIMIT_NOFILE, (8, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        out, status = self.run_korven("*.wav", preexec=prepare, prefix=e2e.read_error_prefix(self))
        self.assertEqual(out, self.lines(*expected))
        self.assertEqual(status, 0)
        self.assert_mel("z.mel", b"z")

    def test_an_interrupt_after_a_failure_still_removes_the_temporary_file(self):
        # A failure path that left the interrupt signals blocked would let
        # the long conversion run on and end well, its WAV deleted.
        for kind, _ in FAILURES:
            with self.subTest(kind=kind):
                self.clear()
                lines = self.make_failure(kind, "a")
                prepare = None
                if kind == "taken temporary names":
                    prepare = lambda: self.take_temporary_names(1)
                elif kind == "file-size limit":
                    prepare = self.limit_file_size
                    self.write_fillers("f")
                self.write_long_wav(0xFFFFFFFF)
                proc = self.start_batch(preexec=prepare, prefix=e2e.read_error_prefix(self))
                self.assertEqual(self.read_lines(proc, 2), self.lines(*lines))
                if kind == "file-size limit":
                    # korven waits on the fillers' lines: lift the limit before long.wav.
                    resource.prlimit(proc.pid, resource.RLIMIT_FSIZE, resource.getrlimit(resource.RLIMIT_FSIZE))
                self.catch_long_conversion(proc)
                proc.send_signal(signal.SIGINT)
                _, err = proc.communicate(timeout=60)
                self.assertEqual(err, b"")
                self.assertEqual(proc.returncode, -signal.SIGINT)
                left = self.files()
                self.assertFalse([n for n in left if n.startswith(".korven-") and not os.path.islink(self.path(n))])
                self.assertIn("long.wav", left)
                self.assertNotIn("long.mel", left)


class WhileTheBatchRunsTest(HeldOutput, LongConversion, KorvenTest):
    def test_early_wavs_are_deleted_while_a_later_conversion_runs(self):
        self.write("a.wav", wav_bytes(1, b"a"))
        self.write_fillers("f")
        self.write_long_wav(0xFFFFFFFF)
        proc = self.start_batch()
        self.assertEqual(self.read_lines(proc, 2), self.lines(*self.converted_lines("a.wav", "a.mel", 1)))
        # Meanwhile korven waits on the fillers' lines, and a.wav's group of
        # deletions grows older than a group may get.
        time.sleep(1.2)
        self.catch_long_conversion(proc)
        self.assertNotIn("a.wav", self.files())
        self.assertIsNone(proc.poll(), "the long conversion ended before a.wav's deletion was looked for")
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=60)
        self.assert_mel("a.mel", b"a")

    @posix_only("SIGHUP")
    def test_sighup_ignored_from_the_start_does_not_stop_the_batch(self):
        # As under nohup.
        self.write_long_wav(0xFFFFFFFF)
        self.write("next.wav", wav_bytes(1, b"n"))
        proc, _ = self.start_long_conversion("*.wav", preexec=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        proc.send_signal(signal.SIGHUP)
        out, err = proc.communicate(timeout=60)
        self.assertEqual(err, b"")
        self.assertEqual(proc.returncode, 0)
        copied = (1 << 30) - 44
        self.assertEqual(out, self.lines("long.wav ..converted to.. long.mel Date lenght: %d" % copied,
                                         *self.converted_lines("next.wav", "next.mel", 1)))
        self.assertEqual(self.files(), ["long.mel", "long.wav", "next.mel", "next.wav"])
        self.assertEqual(os.path.getsize(self.path("long.mel")), 24 + copied)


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
        deadline = time.monotonic() + 20
        while termios.tcgetattr(slave)[3] & termios.ICANON and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertFalse(termios.tcgetattr(slave)[3] & termios.ICANON, "single-key mode expected")
        os.write(master, before[6][termios.VINTR])  # Ctrl+C
        self.assertEqual(proc.wait(timeout=20), -signal.SIGINT)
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
        proc = subprocess.run([e2e.KORVEN, "*.wav", "-R"], cwd=self.dir, stderr=subprocess.PIPE, timeout=30,
                              preexec_fn=close_both)
        self.assertEqual(proc.stderr, b"")
        self.assertEqual(proc.returncode, 1)
        left = self.files()
        self.assertEqual([n for n in left if n.endswith(".wav")], ["a.wav", "b.wav"])
        for mel in [n for n in left if not n.endswith(".wav")]:
            self.assert_mel(mel, {"a.mel": b"aaaa", "b.mel": b"bbbb"}[mel])


class NamesTest(KorvenTest):
    @posix_only("symbolic links are made with os.symlink")
    def test_a_link_to_a_folder_is_skipped_like_a_folder(self):
        os.mkdir(self.path("rec"))
        os.symlink("rec", self.path("linked.wav"))
        self.write("song.wav", wav_bytes(2, b"so"))
        out, status = self.run_korven("*.wav", "-R")
        self.assertEqual(out, self.lines(*self.converted_lines("song.wav", "song.mel", 2)))
        self.assertEqual(status, 0)
        self.assertEqual(self.files(), ["linked.wav", "rec", "song.mel"])

    @posix_only("the Windows search has limits of its own on a pattern")
    def test_the_longest_pattern_is_searched_and_one_more_character_is_not(self):
        self.write("take.wav", wav_bytes(2, b"tk"))
        for length, found in [(259, True), (260, False)]:
            with self.subTest(length=length):
                pattern = "*" * (length - len("take.wav")) + "take.wav"
                out, status = self.run_korven(pattern)
                if found:
                    self.assertEqual(out, self.lines(*self.converted_lines("take.wav", "take.mel", 2)))
                    self.assertEqual(status, 0)
                    self.assert_mel("take.mel", b"tk")
                    os.remove(self.path("take.mel"))
                else:
                    self.assertEqual(out, self.lines("No files matching " + pattern))
                    self.assertEqual(status, 1)
                    self.assertEqual(self.files(), ["take.wav"])

    @posix_only("names that differ only in case are one name on Windows")
    def test_an_entry_that_is_its_mel_but_for_case_is_another_file(self):
        self.write("take.MEL", wav_bytes(3, b"tkm"))
        out, status = self.run_korven("take.*")
        self.assertEqual(out, self.lines(*self.converted_lines("take.MEL", "take.mel", 3)))
        self.assertEqual(status, 0)
        self.assertEqual(self.files(), ["take.MEL", "take.mel"])
        self.assert_mel("take.mel", b"tkm")


if __name__ == "__main__":
    e2e.main()
