#!/usr/bin/env python3
"""End-to-end tests of interrupts: every signal that ends korven, during a
long conversion or after other conversions, removes the temporary file,
deletes no WAV file and ends korven by that signal; a signal ignored from the
start stops nothing; and what can't be removed gives its bytes back. See
e2e.py for how to run them."""

import os
import resource
import shutil
import signal

import e2e
from e2e import KorvenTest, LongConversion, MountedFileSystem, posix_only, samples, wav_bytes


def no_core_files():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class LongConversionTest(LongConversion, KorvenTest):
    """What happens while a long conversion is under way."""

    def interrupt_during_conversion(self, sig):
        self.write_long_wav(0xFFFFFFFF)
        self.write("long.mel", b"old mel")
        self.write("next.wav", wav_bytes(1, b"n"))
        proc, before = self.start_long_conversion()
        self.assertEqual(before, [])
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=e2e.HANG)
        self.assertEqual(out, b"")
        self.assertEqual(err, b"")
        # Ended by the same signal; on Windows by STATUS_CONTROL_C_EXIT, of
        # which wine passes on the low byte.
        self.assertEqual(proc.returncode, 0xC000013A & 0xFF if e2e.WINDOWS else -sig)
        self.assertEqual(self.files(), ["long.mel", "long.wav", "next.wav"])
        self.assertEqual(self.read("long.mel"), b"old mel")
        self.assertEqual(os.path.getsize(self.path("long.wav")), 1 << 30)

    def test_interrupt_after_several_conversions_loses_nothing(self):
        # Small WAV files sort before the long one: they are converted, and
        # their deletion may still wait for a flush when the interrupt comes.
        small = ["a%02d.wav" % i for i in range(40)]
        for i, name in enumerate(small):
            self.write(name, wav_bytes(4, samples(4, seed=i)))
        self.write_long_wav(0xFFFFFFFF)
        proc, _ = self.start_long_conversion()
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=e2e.HANG)
        left = set(self.files())
        self.assertFalse([n for n in left if n.startswith(".korven-")])
        self.assertIn("long.wav", left)
        self.assertNotIn("long.mel", left)
        for i, name in enumerate(small):  # each recording is still somewhere, whole
            mel = name[:-4] + ".mel"
            self.assertIn(mel, left)
            self.assert_mel(mel, samples(4, seed=i))
            if name in left:
                self.assertEqual(self.read(name), wav_bytes(4, samples(4, seed=i)))

    def test_a_wav_replaced_after_its_conversion_is_not_deleted(self):
        # a.wav's deletion waits for its group while long.wav converts; a
        # new file under its name meanwhile is someone else's, and stays.
        self.write("a.wav", wav_bytes(4, b"orig"))
        self.write_long_wav(0x7FFFFFFF)
        proc, _ = self.start_long_conversion()
        self.write("a.new", wav_bytes(4, b"new!"))
        os.replace(self.path("a.new"), self.path("a.wav"))
        self.assertIsNone(proc.poll(), "the long conversion ended before a.wav was replaced")
        self.release_copy()
        out, err = proc.communicate(timeout=e2e.HANG)
        self.assertEqual(err, b"")
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(self.files(), ["a.mel", "a.wav", "long.mel"])
        self.assert_mel("a.mel", b"orig")
        self.assertEqual(self.read("a.wav"), wav_bytes(4, b"new!"))

    def test_interrupt_removes_the_temporary_file_and_deletes_nothing(self):
        # wine hands SIGINT to the program as Ctrl+C.
        for sig in [signal.SIGINT] if e2e.WINDOWS else [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]:
            with self.subTest(signal=sig.name):
                self.interrupt_during_conversion(sig)
                for name in self.files():
                    os.remove(self.path(name))


class BlockedWriteTest(e2e.HeldBatch, KorvenTest):
    def test_an_interrupt_ends_korven_blocked_in_a_write(self):
        # Its output goes to a program that stopped reading: korven waits in
        # a write of a line. The interrupt ends it there, at once (on
        # Windows, where the handler runs on a thread of its own, without
        # waiting for the blocked one).
        for i in range(3):
            self.write("a%d.wav" % i, wav_bytes(1, b"a"))
        self.write_fillers(self.dir, "f")
        proc, out = self.start_held(["*.wav", "-R"])
        proc.send_signal(signal.SIGINT)
        # Nothing more is read from its output: only its end is waited for.
        proc.wait(timeout=e2e.HANG)
        err = proc.stderr.read()
        proc.stderr.close()
        self.assertEqual(err, b"")
        self.assertEqual(proc.returncode, 0xC000013A & 0xFF if e2e.WINDOWS else -signal.SIGINT)
        self.assertFalse([n for n in self.files() if n.startswith(".korven-")])
        for i in range(3):
            if os.path.exists(self.path("a%d.wav" % i)):
                continue
            self.assert_mel("a%d.mel" % i, b"a")


@posix_only("POSIX signals")
class EverySignalTest(LongConversion, KorvenTest):
    def test_every_signal_that_ends_korven_removes_the_temporary_file(self):
        names = ["SIGQUIT", "SIGXCPU", "SIGVTALRM", "SIGPROF", "SIGUSR1", "SIGUSR2", "SIGALRM", "SIGPWR",
                 "SIGSTKFLT", "SIGTERM"]
        # The signals of a fault too, when another program sends them (a
        # watchdog's SIGABRT); a sanitizer build reports a SIGSEGV or SIGBUS
        # as a fault of its own.
        names += ["SIGABRT", "SIGTRAP", "SIGSYS"]
        with open(e2e.KORVEN, "rb") as f:
            if b"__asan_init" not in f.read():
                names += ["SIGSEGV", "SIGBUS"]
        signals = [getattr(signal, n) for n in names if hasattr(signal, n)]
        if hasattr(signal, "SIGRTMIN"):
            signals += [signal.SIGRTMIN + 5, signal.SIGRTMAX]
        # A file with no name goes with the process whatever its handler
        # does: a temporary name, as on vfat or FUSE, shows that it ran.
        cases = [(mode, sig) for mode in ("unnamed", "named") for sig in signals]
        for mode, sig in cases:
            with self.subTest(mode=mode, signal=sig):
                for name in os.listdir(self.dir):
                    os.remove(self.path(name))
                self.write_long_wav(0xFFFFFFFF)
                prefix = e2e.named_temporaries(self) if mode == "named" else []
                proc = self.start_batch(preexec=no_core_files, prefix=prefix)
                self.catch_long_conversion(proc)
                if mode == "named":
                    self.assertTrue([n for n in os.listdir(self.dir) if n.startswith(".korven-")])
                proc.send_signal(sig)
                _, err = proc.communicate(timeout=e2e.HANG)
                self.assertEqual(err, b"")
                self.assertEqual(proc.returncode, -sig)
                self.assertEqual(self.files(), ["long.wav"])


class IgnoredSignalTest(LongConversion, KorvenTest):
    @posix_only("SIGHUP")
    def test_sighup_ignored_from_the_start_does_not_stop_the_batch(self):
        # As under nohup.
        self.write_long_wav(0xFFFFFFFF)
        self.write("next.wav", wav_bytes(1, b"n"))
        proc, _ = self.start_long_conversion("*.wav", preexec=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        proc.send_signal(signal.SIGHUP)
        self.release_copy()
        out, err = proc.communicate(timeout=e2e.HANG)
        self.assertEqual(err, b"")
        self.assertEqual(proc.returncode, 0)
        copied = (1 << 30) - 44
        self.assertEqual(out, self.lines("long.wav ..converted to.. long.mel Date lenght: %d" % copied,
                                         *self.converted_lines("next.wav", "next.mel", 1)))
        self.assertEqual(self.files(), ["long.mel", "long.wav", "next.mel", "next.wav"])
        self.assertEqual(os.path.getsize(self.path("long.mel")), 24 + copied)


@posix_only("append-only folders and POSIX limits")
class WhatCantBeRemovedTest(LongConversion, KorvenTest):
    def test_a_temporary_file_is_emptied_only_while_it_is_still_korvens(self):
        # The folder stops letting korven's user rename or remove anything
        # while a copy is under way: the finished file can't be put in
        # place, nor its temporary file removed, which is emptied instead;
        # but a file that someone put under the temporary name meanwhile is
        # theirs, and keeps its bytes.
        if os.geteuid() != 0:
            self.skipTest("needs root to run korven as another user and change its folder under it")
        if not e2e.holds_copies():
            self.skipTest("korven's copy can't be held here")
        os.chmod(self.dir, 0o755)
        nobody = 65534

        def as_nobody():
            os.setgid(nobody)
            os.setuid(nobody)
        data = samples(1 << 20)
        # Under a temporary name (where the file system makes no unnamed
        # file), and with no name, which leaves nothing behind.
        for named, replaced in [(True, False), (True, True), (False, False)]:
            with self.subTest(named=named, replaced=replaced):
                folder = self.path("rec-%d-%d" % (named, replaced))
                os.mkdir(folder)
                with open(os.path.join(folder, "song.wav"), "wb") as f:
                    f.write(wav_bytes(len(data), data))
                for path in [folder, os.path.join(folder, "song.wav")]:
                    os.chown(path, nobody, nobody)
                self.dir = folder
                prefix = e2e.named_temporaries(self) if named else []
                proc = self.start_batch("*.wav", "-R", preexec=as_nobody, held="song.wav", prefix=prefix)
                self.catch_long_conversion(proc, "song.wav")
                temp = [n for n in os.listdir(folder) if n.startswith(".korven-")]
                self.assertEqual(len(temp), 1 if named else 0, temp)
                os.chmod(folder, 0o555)
                if replaced:
                    theirs = os.path.join(folder, "theirs")
                    with open(theirs, "wb") as f:
                        f.write(b"someone else's file")
                    os.chown(theirs, nobody, nobody)
                    os.chmod(theirs, 0o666)
                    os.rename(theirs, os.path.join(folder, temp[0]))
                self.release_copy()
                out, err = proc.communicate(timeout=e2e.HANG)
                self.assertEqual((out, err, proc.returncode), (self.lines("mel song.mel cannot be create"), b"", 0))
                self.assertEqual(sorted(os.listdir(folder)), sorted(temp + ["song.wav"]))
                if named:
                    with open(os.path.join(folder, temp[0]), "rb") as f:
                        self.assertEqual(f.read(), b"someone else's file" if replaced else b"")
                with open(os.path.join(folder, "song.wav"), "rb") as f:
                    self.assertEqual(f.read(), wav_bytes(len(data), data))
                os.chmod(folder, 0o755)
                self.dir = os.path.dirname(folder)

    def test_a_temporary_file_that_cant_be_removed_gives_its_bytes_back(self):
        if not shutil.which("chattr"):
            self.skipTest("chattr not found (Debian: e2fsprogs)")
        fs = MountedFileSystem("ext4")
        self.addCleanup(fs.unmount)
        if fs.reason:
            self.skipTest(fs.reason)
        folder = os.path.join(fs.path, "rec")
        os.mkdir(folder)
        data = e2e.samples(1 << 20)
        with open(os.path.join(folder, "song.wav"), "wb") as f:
            f.write(wav_bytes(len(data), data))
        # Files may be created there, but no name removed or renamed.
        failure = e2e.run_quietly("chattr", "+a", folder)
        if failure:
            self.skipTest("can't make the folder append-only: " + failure)
        self.addCleanup(e2e.run_quietly, "chattr", "-a", folder)
        out, status = self.run_korven("*.wav", "-R", cwd=folder, prefix=e2e.named_temporaries(self))
        self.assertEqual(out, self.lines("Converting song.wav ..to.. song.mel", "mel song.mel cannot be create"))
        self.assertEqual(status, 0)
        left = sorted(os.listdir(folder))
        self.assertEqual(len(left), 2, left)
        self.assertTrue(left[0].startswith(".korven-"), left)
        self.assertEqual(os.path.getsize(os.path.join(folder, left[0])), 0)
        self.assertEqual(left[1], "song.wav")
        # A file with no name takes its own name there, which adds one and
        # removes none: the MEL file is put in place, and the WAV file stays,
        # for no name may go.
        failure = e2e.run_quietly("chattr", "-a", folder)
        self.assertIsNone(failure)
        os.remove(os.path.join(folder, left[0]))
        e2e.run_quietly("chattr", "+a", folder)
        out, status = self.run_korven("*.wav", "-R", cwd=folder)
        self.assertEqual(out, self.lines(*self.converted_lines("song.wav", "song.mel", len(data))))
        self.assertEqual(sorted(os.listdir(folder)), ["song.mel", "song.wav"])
        self.assert_mel(os.path.join(folder, "song.mel"), data)

if __name__ == "__main__":
    e2e.main()
