#!/usr/bin/env python3
"""End-to-end tests of names that come to reach another file through its
short 8.3 alias while korven runs: a listed name whose file another run
deleted, and an old MEL file removed just before its replacing rename.
Each race is won by the test, at a point where korven waits: in a write to
its full output pipe (HeldBatch), or in the flush of its temporary file
(the Linux helper hold_splice, which holds the fsync that wine makes of it).
See e2e.py for how to run them.

Under wine a name that no file has reaches the file whose alias it is, as
on Windows where FAT or NTFS made that alias; the alias is what the file
system gives, which the another_program helper asks."""

import os
import subprocess

import e2e
from e2e import HeldBatch, HeldFlush, KorvenTest, wav_bytes, windows_only


class AliasRaceTest(HeldBatch, HeldFlush, KorvenTest):
    def put(self, name, content):
        with open(self.path(name), "wb") as f:
            f.write(content)

    def alias_of(self, long_name, extension):
        """The short alias the file system gives `long_name` (created for
        the asking and removed again), without its extension; skips the test
        where no alias ending in `extension` is made."""
        helper = e2e.helper("another_program")
        if not helper:
            self.skipTest("the another_program helper was not built")
        self.put(long_name, b"")
        alias = subprocess.run(e2e.EMULATOR + [helper, "shortname", long_name], cwd=self.dir,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=e2e.HANG).stdout
        os.remove(self.path(long_name))
        alias = alias.decode("ascii").strip()
        base, found = os.path.splitext(alias)
        if alias.lower() == long_name.lower() or found.lower() != extension:
            self.skipTest("this file system makes no short alias (%r)" % alias)
        return base

    @windows_only("short 8.3 aliases, which the file system resolves a name through")
    def test_a_listed_name_that_another_run_deleted_reaches_no_file_through_its_alias(self):
        # Run B listed INTE~TIL.wav; run A converted and deleted it; B then
        # opened the listed name, reached interview-with-bob.wav through its
        # alias, wrote that recording over A's INTE~TIL.mel and deleted
        # interview-with-bob.wav by the alias: recording INTE~TIL was in no
        # file.
        base = self.alias_of("interview-with-bob.wav", ".wav")
        short = base + ".wav"
        fillers = ["0-take-%02d-%s.wav" % (i, "x" * 90) for i in range(30)]
        for i, name in enumerate(fillers):
            self.put(name, wav_bytes(3, b"t%02d" % i))
        self.put(short, wav_bytes(5, b"til's"))
        self.put("interview-with-bob.wav", wav_bytes(5, b"bob's"))
        # B is held in a write of a filler's line, its listing made.
        proc, reader = self.start_held(["*.wav", "-R"])
        out, status = self.run_korven(short, "-R")
        self.assertEqual(out, self.lines(*self.converted_lines(short, base + ".mel", 5)))
        self.assertEqual(status, 0)
        out, status = self.finish_held(proc, reader)
        self.assertEqual(status, 0)
        expected = []
        for name in fillers:
            expected += self.converted_lines(name, name[:-4] + ".mel", 3)
        expected += ["Converting %s ..to.. %s.mel" % (short, base), "mel %s cannot be open" % short]
        expected += self.converted_lines("interview-with-bob.wav", "interview-with-bob.mel", 5)
        self.assertEqual(out, self.lines(*expected))
        self.assertEqual(self.files(), sorted([base + ".mel", "interview-with-bob.mel"] +
                                              [name[:-4] + ".mel" for name in fillers]))
        self.assert_mel(base + ".mel", b"til's")
        self.assert_mel("interview-with-bob.mel", b"bob's")

    @windows_only("short 8.3 aliases, which the file system resolves a name through")
    def test_an_old_mel_removed_before_the_rename_leaves_the_alias_alone(self):
        # The check that INTE~H0W.mel was a file's long name came before the
        # flush of the new MEL file, the rename by name after it: the old
        # file removed in between, the rename replaced interview-with-bob.mel,
        # the only MEL file of another recording, through its alias.
        base = self.alias_of("interview-with-bob.mel", ".mel")
        wav, old = base + ".wav", base + ".mel"
        self.put("interview-with-bob.mel", b"bob's only copy")
        self.put(old, b"an old mel")
        self.put(wav, wav_bytes(5, b"short"))
        proc = self.start_held_flush(".korven-*", ["*.wav", "-R"])
        # Flushing the file that is to replace the old one: the old one goes.
        os.remove(self.path(old))
        out, status = self.finish_held_flush(proc)
        self.assertEqual(out, self.lines("Converting %s ..to.. %s" % (wav, old),
                                         "mel %s is another file's short name" % old))
        self.assertEqual(status, 0)
        self.assertEqual(self.files(), sorted(["interview-with-bob.mel", wav]))
        self.assertEqual(self.read("interview-with-bob.mel"), b"bob's only copy")
        self.assertEqual(self.read(wav), wav_bytes(5, b"short"))


if __name__ == "__main__":
    e2e.main()
