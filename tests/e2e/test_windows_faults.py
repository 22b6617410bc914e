#!/usr/bin/env python3
"""End-to-end tests of the Windows half's ways to fail, made real under wine:
a disk that fills up in the middle of a MEL file, a read or a flush that
fails, an old MEL file that another program holds open when the new one is
to take its place, a WAV name that leads to a pipe or a device, and what
another program does to a converted file while its deletion waits for the
flush of its group. See e2e.py for how to run them.

wine's file system is Linux's, and its sharing rules bind Windows programs
only: a full disk is a small tmpfs mounted for the test, a failing read or
flush is wine's read or fsync refused by the Linux helper deny_syscall, and
the program that holds a file is the Windows helper another_program."""

import os
import subprocess
import tempfile

import e2e
from e2e import HeldBatch, KorvenTest, wav_bytes, windows_only

MIB = 1 << 20


def another_program(test):
    helper = e2e.helper("another_program")
    if not helper:
        test.skipTest("the another_program helper was not built")
    return e2e.EMULATOR + [helper]


class FaultTest(HeldBatch, KorvenTest):
    def temporaries(self, folder=None):
        return [name for name in os.listdir(folder or self.dir) if name.startswith(".korven-")]

    def small_disk(self, size):
        """A tmpfs of `size` bytes mounted on a new folder; skips the test
        where none can be mounted."""
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        folder = tempfile.mkdtemp(prefix="korven-disk-")
        self.addCleanup(os.rmdir, folder)
        failure = e2e.run_quietly("mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", folder)
        if failure:
            self.skipTest("can't mount a tmpfs: " + failure)
        self.addCleanup(e2e.run_quietly, "umount", folder)
        return folder

    @windows_only("a full disk under wine; the POSIX build's are in test_copy")
    def test_a_disk_that_fills_up_fails_that_conversion_only(self):
        # The MEL file of big.wav can't be whole on a disk of 1 MiB: its write
        # fails part way. Its temporary file goes, its WAV file and any old
        # MEL file stay as they were, and the file after it converts in the
        # room given back.
        for old_mel in [b"old mel", None]:
            with self.subTest(old_mel=old_mel):
                disk = self.small_disk(MIB)
                data = bytes(i % 251 for i in range(600000))
                files = {"big.wav": wav_bytes(len(data), data), "small.wav": wav_bytes(3, b"sml")}
                if old_mel:
                    files["big.mel"] = old_mel
                for name, content in files.items():
                    self.write(os.path.join(disk, name), content)
                out, status = self.run_korven("*.wav", "-R", cwd=disk)
                self.assertEqual(out, self.lines("Converting big.wav ..to.. big.mel", "mel big.mel cannot be written",
                                                 *self.converted_lines("small.wav", "small.mel", 3)))
                self.assertEqual(status, 0)
                left = ["big.wav", "small.mel"] + (["big.mel"] if old_mel else [])
                self.assertEqual(sorted(os.listdir(disk)), sorted(left))
                self.assertEqual(self.read(os.path.join(disk, "big.wav")), files["big.wav"])
                if old_mel:
                    self.assertEqual(self.read(os.path.join(disk, "big.mel")), old_mel)
                self.assert_mel(os.path.join(disk, "small.mel"), b"sml")

    @windows_only("sharing modes, which wine enforces among Windows programs")
    def test_an_old_mel_another_program_holds_stays_as_it_was(self):
        # A player has the old a.mel open and lets nobody delete it, or a
        # program writes to it and lets others delete it: while it is open,
        # the system lets no rename replace it. The conversion fails, the old
        # file and a.wav stay, no temporary file is left, and the batch goes
        # on; once the program has let go, the next run replaces it.
        another = another_program(self)
        for hold in ["read", "write"]:
            with self.subTest(hold=hold):
                for name in self.files():
                    os.remove(self.path(name))
                self.write("a.wav", wav_bytes(3, b"new"))
                self.write("a.mel", b"old mel")
                self.write("b.wav", wav_bytes(3, b"bbb"))
                holder = subprocess.Popen(another + [hold, "a.mel"], cwd=self.dir, stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    self.assertEqual(holder.stdout.readline(), b"open" + self.nl.encode())
                    out, status = self.run_korven("*.wav", "-R")
                finally:
                    holder.communicate(b"", timeout=e2e.HANG)
                self.assertEqual(out, self.lines("Converting a.wav ..to.. a.mel", "mel a.mel cannot be create",
                                                 *self.converted_lines("b.wav", "b.mel", 3)))
                self.assertEqual(status, 0)
                self.assertEqual(self.files(), ["a.mel", "a.wav", "b.mel"])
                self.assertEqual(self.read("a.mel"), b"old mel")
                self.assertEqual(self.read("a.wav"), wav_bytes(3, b"new"))
                out, status = self.run_korven("a.wav", "-R")
                self.assertEqual(out, self.lines(*self.converted_lines("a.wav", "a.mel", 3)))
                self.assertEqual(self.files(), ["a.mel", "b.mel"])
                self.assert_mel("a.mel", b"new")

    @windows_only("Linux files that wine shows to a Windows program; the POSIX build's are in test_faults")
    def test_a_wav_name_that_leads_to_no_file_on_a_disk_is_not_read(self):
        # A named pipe would hold the batch until some program wrote to it, a
        # link to /dev/zero would give bytes for ever: neither is read, and
        # the batch goes on.
        os.mkfifo(self.path("fifo.wav"))
        os.symlink("/dev/zero", self.path("zero.wav"))
        os.symlink("/dev/null", self.path("null.wav"))
        self.write("song.wav", wav_bytes(3, b"abc"))
        out, status = self.run_korven("*.wav", "-R")
        self.assertEqual(out, self.lines("Converting fifo.wav ..to.. fifo.mel", "mel fifo.wav cannot be open",
                                         "Converting null.wav ..to.. null.mel", "mel null.wav cannot be open",
                                         *self.converted_lines("song.wav", "song.mel", 3),
                                         "Converting zero.wav ..to.. zero.mel", "mel zero.wav cannot be open"))
        self.assertEqual(status, 0)
        self.assertEqual(self.files(), ["fifo.wav", "null.wav", "song.mel", "zero.wav"])
        self.assertEqual(self.temporaries(), [])

    @windows_only("wine's reads made to fail; the POSIX build's are in test_faults and test_copy")
    def test_a_read_error_keeps_the_wav_and_the_old_mel(self):
        # wine reads a file with read, which the seccomp helper makes fail
        # for big.wav alone: its first read, before the MEL file is begun,
        # or a later one, part way through the copy. The conversion fails
        # whole, its temporary file goes, the old big.mel stays, and the
        # file after it converts.
        deny = e2e.host_helper("deny_syscall")
        if not deny:
            self.skipTest("the deny_syscall helper was not built for this machine")
        data = e2e.samples(3 * MIB)
        for nth in [1, 2, 3]:
            with self.subTest(nth=nth):
                for name in self.files():
                    os.remove(self.path(name))
                self.write("big.wav", wav_bytes(len(data), data))
                self.write("big.mel", b"old mel")
                self.write("small.wav", wav_bytes(3, b"sml"))
                proc = subprocess.run([deny, "read", "EIO", "fd=*/big.wav", "nth=%d" % nth] + e2e.EMULATOR +
                                      [e2e.KORVEN, "*.wav", "-R"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=e2e.HANG)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                self.assertEqual(proc.stdout, self.lines("Converting big.wav ..to.. big.mel",
                                                         "mel big.wav cannot be read",
                                                         *self.converted_lines("small.wav", "small.mel", 3)))
                self.assertEqual(self.files(), ["big.mel", "big.wav", "small.mel"])
                self.assertEqual(self.read("big.mel"), b"old mel")
                self.assertEqual(self.read("big.wav"), wav_bytes(len(data), data))

    @windows_only("wine's flushes made to fail; the POSIX build's are in test_deletion")
    def test_a_flush_that_fails_keeps_what_it_was_for(self):
        # wine flushes a file with fsync, which the seccomp helper makes fail
        # as a failing disk does. The group's flush of a first conversion's
        # MEL file keeps that WAV file alone; the flush of a new MEL file
        # before it replaces an old one fails that conversion, and the old
        # file stays.
        deny = e2e.host_helper("deny_syscall")
        if not deny:
            self.skipTest("the deny_syscall helper was not built for this machine")
        cases = [
            # the files whose fsync fails, the lines said of them
            ("*/a.mel", ["Keeping a.wav: its MEL file could not be flushed"]),
            ("*/.korven-*", ["mel b.mel cannot be written"]),
            ("*", ["mel b.mel cannot be written", "Keeping a.wav: its MEL file could not be flushed",
                   "Keeping c.wav: its MEL file could not be flushed"]),
        ]
        for failing, said in cases:
            with self.subTest(failing=failing):
                for name in self.files():
                    os.remove(self.path(name))
                for name in ["a", "b", "c"]:
                    self.write(name + ".wav", wav_bytes(3, name.encode() * 3))
                self.write("b.mel", b"old mel")
                proc = subprocess.run([deny, "fsync", "EIO", "fd=" + failing] + e2e.EMULATOR +
                                      [e2e.KORVEN, "*.wav", "-R"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=e2e.HANG)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                lines = proc.stdout.decode("latin-1").split(self.nl)
                self.assertEqual(lines[-1], "")
                kept = [line for line in lines[:-1] if line.startswith("Keeping ")]
                replaced = "mel b.mel cannot be written" not in said
                expected = self.converted_lines("a.wav", "a.mel", 3)
                expected += (self.converted_lines("b.wav", "b.mel", 3) if replaced else
                             ["Converting b.wav ..to.. b.mel", "mel b.mel cannot be written"])
                expected += self.converted_lines("c.wav", "c.mel", 3)
                # A group's lines come after its conversions, wherever it ends.
                self.assertEqual([line for line in lines[:-1] if line not in kept], expected)
                self.assertEqual(kept, [line for line in said if line.startswith("Keeping ")])
                left = {"a.mel", "b.mel", "c.mel"} | {line.split()[1][:-1] for line in kept}
                if not replaced:
                    left.add("b.wav")
                self.assertEqual(self.files(), sorted(left))
                if replaced:
                    self.assert_mel("b.mel", b"bbb")
                else:
                    self.assertEqual(self.read("b.mel"), b"old mel")
                self.assert_mel("a.mel", b"aaa")
                self.assert_mel("c.mel", b"ccc")

    @windows_only("a Windows program held in a write to a full pipe, as the POSIX build's tests hold it")
    def test_what_another_program_does_while_a_deletion_waits(self):
        # Converted, and its deletion waiting for the flush of its group,
        # one file of the batch is changed by another program: each keeps
        # its WAV file, with the line that says why, or without one where
        # the WAV file is gone already; the rest of the group is deleted.
        cases = [
            # what is done, to which file, the line said of its WAV file
            ("MEL removed", "mel", "Keeping {wav}: its MEL file was replaced"),
            ("WAV removed", "wav", None),
            ("WAV rewritten, same size", "wav", "Keeping {wav}: it changed after it was converted"),
            ("WAV replaced by another file", "wav", "Keeping {wav}: it changed after it was converted"),
        ]
        for done, _, said in cases:
            with self.subTest(done=done):
                names, proc, reader, wav = self.start_held_deletions()
                mel = wav[:-4] + ".mel"
                index = names.index(wav)
                if done == "MEL removed":
                    os.remove(self.path(mel))
                elif done == "WAV removed":
                    os.remove(self.path(wav))
                elif done == "WAV rewritten, same size":
                    self.write(wav, wav_bytes(3, b"NEW"))
                else:
                    self.write(wav + ".new", wav_bytes(3, b"t%02d" % index))
                    os.replace(self.path(wav + ".new"), self.path(wav))
                out, status = self.finish_held(proc, reader)
                self.assertEqual(status, 0)
                lines = out.decode("latin-1").split(self.nl)
                self.assertEqual(lines[-1], "")
                kept = [line for line in lines[:-1] if line.startswith("Keeping ")]
                expected = []
                for name in names:
                    expected += self.converted_lines(name, name[:-4] + ".mel", 3)
                self.assertEqual([line for line in lines[:-1] if line not in kept], expected)
                self.assertEqual(kept, [said.format(wav=wav)] if said else [])
                left = [name[:-4] + ".mel" for name in names if name[:-4] + ".mel" != mel or done != "MEL removed"]
                if said:
                    left.append(wav)
                self.assertEqual(self.files(), sorted(left))
                if done == "WAV rewritten, same size":
                    self.assertEqual(self.read(wav), wav_bytes(3, b"NEW"))
                for i, name in enumerate(names):
                    if name[:-4] + ".mel" in left:
                        self.assert_mel(name[:-4] + ".mel", b"t%02d" % i)
                self.assertEqual(self.temporaries(), [])


if __name__ == "__main__":
    e2e.main()
