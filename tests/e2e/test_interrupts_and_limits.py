"""End-to-end tests of the edges of a run: every signal that ends korven, a
folder that lets nothing be removed, a tiny stack, one recording under two
names, and a group of deletions that must be done with once it is done."""

import os
import resource
import shutil
import signal
import subprocess

import e2e
from e2e import HeldBatch, KorvenTest, LongConversion, MountedFileSystem, posix_only, wav_bytes


def no_core_files():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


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
        for sig in signals:
            with self.subTest(signal=sig):
                for name in os.listdir(self.dir):
                    os.remove(self.path(name))
                self.write_long_wav(0xFFFFFFFF)
                proc, _ = self.start_long_conversion(preexec=no_core_files)
                proc.send_signal(sig)
                _, err = proc.communicate(timeout=60)
                self.assertEqual(err, b"")
                self.assertEqual(proc.returncode, -sig)
                self.assertEqual(self.files(), ["long.wav"])


@posix_only("append-only folders and POSIX limits")
class WhatCantBeRemovedTest(KorvenTest):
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
        out, status = self.run_korven("*.wav", "-R", cwd=folder)
        self.assertEqual(out, self.lines("Converting song.wav ..to.. song.mel", "mel song.mel cannot be create"))
        self.assertEqual(status, 0)
        left = sorted(os.listdir(folder))
        self.assertEqual(len(left), 2, left)
        self.assertTrue(left[0].startswith(".korven-"), left)
        self.assertEqual(os.path.getsize(os.path.join(folder, left[0])), 0)
        self.assertEqual(left[1], "song.wav")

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
