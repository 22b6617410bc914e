#!/usr/bin/env python3
"""End-to-end tests of how the Windows half reaches each file: through the
folder it lists, held open for the whole batch, and the entry's name just as
the listing gave it. No trailing dot or space is dropped, no device name is
reached, no name with a separator or a drive in it leaves the folder, and
neither the folder nor any folder above it can be renamed under a running
batch. See e2e.py for how to run them.

Under wine, Linux names are the Windows names as they stand: a Linux file can
be called "a.wav." or "..\\outside\\x.wav", as a disk written by another
system can hold such names on Windows. wine's sharing rules bind Windows
programs only, so what another program may do meanwhile is tried by a
Windows helper program. wine starts no program in a working directory
deeper than MAX_PATH, and applies no MAX_PATH limit to the paths a program
asks for: a deep folder is reached from a working directory near the limit,
by a relative pattern."""

import os
import subprocess

import e2e
from e2e import HeldBatch, KorvenTest, wav_bytes, windows_only

CANT_BE_USED = "its name can't be used on Windows"


class FolderTest(HeldBatch, KorvenTest):
    def put(self, name, content, folder=None):
        """Creates a file under a Linux name, which may hold any character
        but '/'."""
        with open(os.path.join(folder or self.dir, name), "wb") as f:
            f.write(content)

    def converted(self, wav, mel, count):
        return self.converted_lines(wav, mel, count)

    @windows_only("names Windows would take for another file's")
    def test_trailing_dots_and_spaces_are_part_of_the_name(self):
        # Without them, the odd name was its twin's: the twin was read for
        # it, and deleted.
        cases = [
            # files and their samples, pattern, conversions (WAV, MEL, samples);
            # "keep.wav " is kept, for its twin has its MEL name
            ({"keep.wav": b"twin", "keep.wav ": b"space"}, "* *", [("keep.wav ", "keep.mel", b"space")]),
            ({"keep.wav": b"twin", "keep.wav. ": b"dot-space"}, "*. *",
             [("keep.wav. ", "keep.wav.mel", b"dot-space")]),
            ({"a.wav": b"twin", "a.wav.": b"dot"}, "*",
             [("a.wav", "a.mel", b"twin"), ("a.wav.", "a.wav.mel", b"dot")]),
            ({"take": b"twin", "take..": b"dots"}, "*",
             [("take", "take.mel", b"twin"), ("take..", "take..mel", b"dots")]),
        ]
        for files, pattern, conversions in cases:
            with self.subTest(files=sorted(files), pattern=pattern):
                for name in self.files():
                    os.remove(self.path(name))
                for name, data in files.items():
                    self.put(name, wav_bytes(len(data), data))
                out, status = self.run_korven(pattern, "-R")
                expected = []
                for wav, mel, data in conversions:
                    expected += self.converted(wav, mel, len(data))
                shared = "keep.wav " in files
                if shared:
                    expected.append("Keeping keep.wav : keep.wav would also be converted to keep.mel")
                self.assertEqual(out, self.lines(*expected))
                self.assertEqual(status, 0)
                converted = {wav for wav, _, _ in conversions if not shared}
                left = [name for name in files if name not in converted]
                self.assertEqual(self.files(), sorted(left + [mel for _, mel, _ in conversions]))
                if shared:
                    self.assertEqual(self.read("keep.wav "), wav_bytes(5, b"space"))
                for name in left:
                    self.assertEqual(self.read(name), wav_bytes(len(files[name]), files[name]))
                for _, mel, data in conversions:
                    self.assert_mel(mel, data)

    @windows_only("names with a separator or a drive are no file of the folder there")
    def test_names_with_separators_or_a_drive_are_skipped(self):
        # Joined to the folder, ..\outside\victim.wav was outside's file, and
        # Z:\...\victim.wav another folder's: -R read and deleted both.
        os.mkdir(self.path("work"))
        os.mkdir(self.path("outside"))
        self.put("victim.wav", wav_bytes(6, b"victim"), self.path("outside"))
        self.put("other.wav", wav_bytes(5, b"other"))
        decoys = ["..\\outside\\victim.wav", "Z:" + self.dir.replace("/", "\\") + "\\other.wav",
                  "song.wav:stream.wav", "Z:song.wav"]
        for name in decoys:
            self.put(name, wav_bytes(5, b"decoy"), self.path("work"))
        self.put("song.wav", wav_bytes(4, b"song"), self.path("work"))
        out, status = self.run_korven("*", "-R", cwd=self.path("work"))
        skipped = ["Skipping %s: %s" % (name, CANT_BE_USED) for name in sorted(decoys)]
        self.assertEqual(out, self.lines(*skipped[:3], *self.converted("song.wav", "song.mel", 4),
                                         *skipped[3:]))
        self.assertEqual(status, 0)
        self.assertEqual(self.files("work"), sorted(decoys + ["song.mel"]))
        self.assertEqual(self.files("outside"), ["victim.wav"])
        self.assertEqual(self.read("outside/victim.wav"), wav_bytes(6, b"victim"))
        self.assertEqual(self.read("other.wav"), wav_bytes(5, b"other"))
        self.assertEqual(self.files(), ["other.wav", "outside", "work"])

    @windows_only("device names")
    def test_device_names_are_plain_files_of_the_folder(self):
        # Opened by their bare names, these were the serial port, the
        # auxiliary device and the null device.
        names = ["AUX.WAV", "COM1.wav", "nul.wav", "LPT1"]
        mels = [name.rsplit(".", 1)[0] + ".mel" for name in names]
        for i, name in enumerate(names):
            self.put(name, wav_bytes(3, b"d%02d" % i))
        out, status = self.run_korven("*", "-R")
        expected = []
        for name, mel in sorted(zip(names, mels)):
            expected += self.converted(name, mel, 3)
        self.assertEqual(out, self.lines(*expected))
        self.assertEqual(status, 0)
        self.assertEqual(self.files(), sorted(mels))
        for i, mel in enumerate(mels):
            self.assert_mel(mel, b"d%02d" % i)

    @windows_only("MAX_PATH")
    def test_a_folder_deeper_than_max_path(self):
        # The working directory nearly as deep as wine starts a program in,
        # and a pattern as long as one may be: the folder's path is nearly
        # twice MAX_PATH.
        start = self.dir
        while len("Z:" + start) < 230:
            start = os.path.join(start, "w" * min(60, 235 - len("Z:" + start)))
        folders = ["f%d-%s" % (i, "x" * 80) for i in range(3)]
        folder = "\\".join(folders) + "\\"
        os.makedirs(os.path.join(start, *folders))
        deep = os.path.join(start, *folders)
        self.assertGreater(len("Z:" + deep), 480)
        self.put("song.wav", wav_bytes(4, b"deep"), deep)
        self.put("old.wav", wav_bytes(3, b"new"), deep)
        self.put("old.mel", b"old mel", deep)
        pattern = folder + "*.wav"
        self.assertLessEqual(len("Z:" + pattern), 259)
        for typed in ["", "Z:"]:  # a drive's own working directory, too
            with self.subTest(pattern=typed + pattern):
                out, status = self.run_korven(typed + pattern, cwd=start)
                shown = typed + folder
                self.assertEqual(out, self.lines(*self.converted(shown + "old.wav", shown + "old.mel", 3),
                                                 *self.converted(shown + "song.wav", shown + "song.mel", 4)))
                self.assertEqual(status, 0)
                self.assertEqual(sorted(os.listdir(deep)), ["old.mel", "old.wav", "song.mel", "song.wav"])
                self.assert_mel(os.path.join(deep, "song.mel"), b"deep")
                self.assert_mel(os.path.join(deep, "old.mel"), b"new")
                os.remove(os.path.join(deep, "song.mel"))
        out, status = self.run_korven(pattern, "-R", cwd=start)
        self.assertEqual(status, 0)
        self.assertEqual(sorted(os.listdir(deep)), ["old.mel", "song.mel"])

    def another_program(self):
        helper = e2e.helper("another_program")
        if not helper:
            self.skipTest("the another_program helper was not built")
        return e2e.EMULATOR + [helper]

    @windows_only("short 8.3 aliases, which the file system resolves a name through")
    def test_a_mel_name_that_is_another_files_short_alias_replaces_nothing(self):
        # INTE~H0W.wav's MEL name is the alias of interview-with-bob.mel,
        # the only MEL file of another recording: the system would replace
        # that file for it.
        another = self.another_program()
        self.put("interview-with-bob.mel", b"bob's only copy")
        alias = subprocess.run(another + ["shortname", "interview-with-bob.mel"], cwd=self.dir,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=e2e.HANG).stdout
        alias = alias.decode("ascii").strip()
        base, extension = os.path.splitext(alias)
        if alias.lower() == "interview-with-bob.mel" or extension.lower() != ".mel":
            self.skipTest("this file system makes no short alias (%r)" % alias)
        wav = base + ".wav"
        self.put(wav, wav_bytes(5, b"short"))
        for args in [("*.wav",), ("*.wav", "-R")]:
            with self.subTest(args=args):
                out, status = self.run_korven(*args)
                self.assertEqual(out, self.lines("Converting %s ..to.. %s.mel" % (wav, base),
                                                 "mel %s.mel is another file's short name" % base))
                self.assertEqual(status, 0)
                self.assertEqual(self.files(), sorted(["interview-with-bob.mel", wav]))
                self.assertEqual(self.read("interview-with-bob.mel"), b"bob's only copy")
                self.assertEqual(self.read(wav), wav_bytes(5, b"short"))

    @windows_only("the \\\\?\\ form of a path, which the system takes as it stands")
    def test_a_folder_typed_in_the_long_form_is_used_exactly_as_typed(self):
        # Resolved as a path is, "dup." would be "dup".
        for folder in ["dup.", "dup", "rec "]:
            os.mkdir(self.path(folder))
            self.put("a.wav", wav_bytes(len(folder), folder.encode()), self.path(folder))
        full = "\\\\?\\Z:" + self.dir.replace("/", "\\")
        for folder in ["dup.", "rec "]:
            with self.subTest(folder=folder):
                shown = "%s\\%s\\" % (full, folder)
                out, status = self.run_korven(shown + "*.wav", "-R")
                self.assertEqual(out, self.lines(*self.converted(shown + "a.wav", shown + "a.mel", len(folder))))
                self.assertEqual(status, 0)
                self.assertEqual(os.listdir(self.path(folder)), ["a.mel"])
                self.assert_mel(os.path.join(self.path(folder), "a.mel"), folder.encode())
        self.assertEqual(os.listdir(self.path("dup")), ["a.wav"])

    @windows_only("sharing modes, which wine enforces among Windows programs")
    def test_the_folder_cant_be_renamed_while_the_batch_runs(self):
        # Renamed in the middle of the batch, the folder took the rest of its
        # files away: every one after was "cannot be open".
        another = self.another_program()
        os.mkdir(self.path("rec"))
        count = 30
        names = ["take-%02d-%s.wav" % (i, "x" * 90) for i in range(count)]
        for i, name in enumerate(names):
            self.put(name, wav_bytes(3, b"t%02d" % i), self.path("rec"))
        # Held in a write to its unread output, korven has the folder open,
        # and can't end until the output is read.
        proc, reader = self.start_held(["rec\\*.wav", "-R"])
        renamed = subprocess.run(another + ["rename", "rec", "moved"], cwd=self.dir,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=e2e.HANG)
        still_running = proc.poll() is None
        out, status = self.finish_held(proc, reader)
        self.assertTrue(still_running, "korven ended before the rename was tried")
        self.assertEqual((renamed.stdout, renamed.stderr), (b"refused 32" + self.nl.encode(), b""))
        self.assertEqual(status, 0)
        expected = []
        for i, name in enumerate(names):
            expected += self.converted("rec\\" + name, "rec\\" + name[:-4] + ".mel", 3)
        self.assertEqual(out, self.lines(*expected))
        self.assertEqual(self.files(), ["rec"])
        self.assertEqual(self.files("rec"), sorted(name[:-4] + ".mel" for name in names))
        # Once korven has ended, the folder is anyone's again.
        renamed = subprocess.run(another + ["rename", "rec", "moved"], cwd=self.dir,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=e2e.HANG)
        self.assertEqual(renamed.stdout, b"renamed" + self.nl.encode())

    @windows_only("sharing modes, which wine enforces among Windows programs")
    def test_no_folder_above_the_listed_one_can_be_renamed_while_the_batch_runs(self):
        # Only the listed folder was held: the one above it could be renamed,
        # and a new folder put under the old path, whose WAV files korven
        # then converted over the MEL files there.
        another = self.another_program()
        listed = os.path.join("outer", "top", "rec")
        os.makedirs(self.path(listed))
        names = ["take-%02d-%s.wav" % (i, "x" * 90) for i in range(30)]
        for i, name in enumerate(names):
            self.put(name, wav_bytes(3, b"t%02d" % i), self.path(listed))
        outside = {"outer/top/other.wav": wav_bytes(5, b"other"), "outer/note.mel": b"a note"}
        for name, data in outside.items():
            self.write(name, data)
        proc, reader = self.start_held(["outer\\top\\rec\\*.wav", "-R"])
        attempts = []
        for folder, new_name in [("outer\\top", "outer\\moved"), ("outer", "moved")]:
            renamed = subprocess.run(another + ["rename", folder, new_name], cwd=self.dir,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=e2e.HANG)
            attempts.append((folder, renamed.stdout, renamed.stderr))
            if not os.path.isdir(self.path(listed)):
                # What a program that got the rename through would do next.
                os.makedirs(self.path(listed))
                for i, name in enumerate(names):
                    self.put(name, wav_bytes(5, b"decoy"), self.path(listed))
                    self.put(name[:-4] + ".mel", b"victim %02d" % i, self.path(listed))
        still_running = proc.poll() is None
        out, status = self.finish_held(proc, reader)
        self.assertTrue(still_running, "korven ended before the renames were tried")
        refused = b"refused 32" + self.nl.encode()
        self.assertEqual(attempts, [("outer\\top", refused, b""), ("outer", refused, b"")])
        self.assertEqual(status, 0)
        shown = "outer\\top\\rec\\"
        expected = []
        for name in names:
            expected += self.converted(shown + name, shown + name[:-4] + ".mel", 3)
        self.assertEqual(out, self.lines(*expected))
        self.assertEqual(self.files(), ["outer"])
        self.assertEqual(self.files("outer"), ["note.mel", "top"])
        self.assertEqual(self.files("outer/top"), ["other.wav", "rec"])
        self.assertEqual(self.files(listed), sorted(name[:-4] + ".mel" for name in names))
        for i, name in enumerate(names):
            self.assert_mel(os.path.join(listed, name[:-4] + ".mel"), b"t%02d" % i)
        for name, data in outside.items():
            self.assertEqual(self.read(name), data)

    @windows_only("sharing modes, which wine enforces among Windows programs")
    def test_a_mel_a_reader_holds_without_write_sharing_at_the_flush(self):
        # A player that opened a MEL file, or a file put under its name, made
        # the flush of the whole group fail: every WAV file of it was kept.
        # The file korven wrote can't be flushed then, and its own WAV file
        # alone is kept; another file under its name is passed over, and its
        # WAV file kept by the check of its MEL name. The others of the group
        # are flushed and deleted.
        another = self.another_program()
        cases = [
            # what the reader holds, what is said of its WAV file
            ("the MEL file korven wrote", "its MEL file could not be flushed"),
            ("another file under its name", "its MEL file was replaced"),
        ]
        for held, why in cases:
            with self.subTest(held=held):
                # Converted and not yet deleted: the group not yet flushed.
                names, proc, reader, wav = self.start_held_deletions()
                mel = wav[:-4] + ".mel"
                if why == "its MEL file was replaced":
                    self.put(mel + ".new", b"another file")
                    os.replace(self.path(mel + ".new"), self.path(mel))
                holder = subprocess.Popen(another + ["read", mel], cwd=self.dir, stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    self.assertEqual(holder.stdout.readline(), b"open" + self.nl.encode())
                    out, status = self.finish_held(proc, reader)
                finally:
                    holder.communicate(b"", timeout=e2e.HANG)
                self.assertEqual(status, 0)
                lines = out.decode("latin-1").split(self.nl)
                self.assertEqual(lines[-1], "")
                kept = [line for line in lines[:-1] if line.startswith("Keeping ")]
                expected = []
                for name in names:
                    expected += self.converted(name, name[:-4] + ".mel", 3)
                self.assertEqual([line for line in lines[:-1] if line not in kept], expected)
                self.assertIn("Keeping %s: %s" % (wav, why), kept)
                # The others of its group are flushed and deleted.
                self.assertEqual(kept, ["Keeping %s: %s" % (wav, why)])
                kept_wavs = sorted(line[len("Keeping "):-len(": " + why)] for line in kept)
                self.assertEqual(self.files(), sorted(kept_wavs + [name[:-4] + ".mel" for name in names]))
                for i, name in enumerate(names):
                    if name in kept_wavs:
                        self.assertEqual(self.read(name), wav_bytes(3, b"t%02d" % i))
                    if name == wav and why == "its MEL file was replaced":
                        self.assertEqual(self.read(mel), b"another file")
                    else:
                        self.assert_mel(name[:-4] + ".mel", b"t%02d" % i)

    @windows_only("sharing modes, which wine enforces among Windows programs")
    def test_a_wav_a_reader_holds_without_delete_sharing_is_kept_as_in_use(self):
        # Windows refuses such a reader and a writer alike: which of them
        # holds the file can't be told, so neither is named.
        another = self.another_program()
        self.put("a.wav", wav_bytes(4, b"take"))
        self.put("b.wav", wav_bytes(4, b"free"))
        holder = subprocess.Popen(another + ["read", "a.wav"], cwd=self.dir, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline(), b"open" + self.nl.encode())
            out, status = self.run_korven("*.wav", "-R")
        finally:
            holder.communicate(b"", timeout=e2e.HANG)
        self.assertEqual(out, self.lines(*self.converted("a.wav", "a.mel", 4),
                                         *self.converted("b.wav", "b.mel", 4),
                                         "Keeping a.wav: another program has it open"))
        self.assertEqual(status, 0)
        self.assertEqual(self.files(), ["a.mel", "a.wav", "b.mel"])
        self.assertEqual(self.read("a.wav"), wav_bytes(4, b"take"))


if __name__ == "__main__":
    e2e.main()
