#!/usr/bin/env python3
"""End-to-end tests of the batch: which entries a pattern takes and in which
order, patterns left for the shell to expand, the rules that keep one MEL
name for one recording, and names and patterns at their limits. See e2e.py
for how to run them."""

import os
import resource
import subprocess
import tempfile

import e2e
from e2e import HeldBatch, KorvenTest, posix_only, samples, wav_bytes


class BatchTest(KorvenTest):
    def test_converts_every_match_in_byte_order_and_skips_folders(self):
        self.write("b.wav", wav_bytes(3, b"xyz"))
        self.write("Song.WAV", wav_bytes(5, samples(5)))
        self.write("a.b.wav", wav_bytes(2, b"pq"))
        self.write("notes.txt", b"not matched")
        os.mkdir(self.path("folder.wav"))
        out, status = self.run_korven("*.wav")
        self.assertEqual(out, self.lines(
            *self.converted_lines("Song.WAV", "Song.mel", 5),
            *self.converted_lines("a.b.wav", "a.b.mel", 2),
            *self.converted_lines("b.wav", "b.mel", 3)))
        self.assertEqual(status, 0)
        self.assert_mel("Song.mel", samples(5))
        self.assert_mel("a.b.mel", b"pq")
        self.assert_mel("b.mel", b"xyz")
        self.assertEqual(self.files(), ["Song.WAV", "Song.mel", "a.b.mel", "a.b.wav", "b.mel", "b.wav",
                                        "folder.wav", "notes.txt"])

    def test_default_pattern_and_argument_orders(self):
        # Each of these runs a batch with deletion on.
        cases = [(["-R", "-R"], None), (["-x", "-R"], None), (["take.wav", "-r"], "take.wav"),
                 (["-r", "take.wav"], "take.wav")]
        if e2e.WINDOWS:
            # Any argument that begins with '-' is a switch, of which only the
            # second character counts; only the first pattern is searched.
            cases += [(["", "take.wav", "-Rx"], "take.wav"), (["take.wav", "other.wav", "-R"], "take.wav")]
        else:
            # A switch is two characters there, and every pattern is searched:
            # both files, as under "*.WAV".
            cases += [(["", "take.wav", "-R"], "take.wav"), (["take.wav", "other.wav", "-R"], None)]
        for args, pattern in cases:
            with self.subTest(args=args):
                self.write("take.wav", wav_bytes(4, b"1234"))
                self.write("other.wav", wav_bytes(4, b"5678"))
                out, status = self.run_korven(*args)
                self.assertEqual(status, 0)
                if pattern is None:  # "*.WAV": both files
                    self.assertEqual(self.files(), ["other.mel", "take.mel"])
                else:
                    self.assertEqual(out, self.lines(*self.converted_lines("take.wav", "take.mel", 4)))
                    self.assertEqual(self.files(), ["other.wav", "take.mel"])
                self.assert_mel("take.mel", b"1234")
                for name in self.files():
                    os.remove(self.path(name))

    def test_delete_removes_only_converted_files(self):
        self.write("good.wav", wav_bytes(4, b"good"))
        self.write("Song.WAV", wav_bytes(1, b"s"))
        os.mkdir(self.path("blocked.mel"))
        self.write("blocked.wav", wav_bytes(4, b"keep"))
        out, status = self.run_korven("*.wav", "-R")
        self.assertEqual(out, self.lines(
            *self.converted_lines("Song.WAV", "Song.mel", 1),
            "Converting blocked.wav ..to.. blocked.mel", "mel blocked.mel cannot be create",
            *self.converted_lines("good.wav", "good.mel", 4)))
        self.assertEqual(status, 0)
        self.assertEqual(self.files(), ["Song.mel", "blocked.mel", "blocked.wav", "good.mel"])
        self.assertEqual(self.files("blocked.mel"), [])
        self.assertEqual(self.read("blocked.wav"), wav_bytes(4, b"keep"))

    def test_no_match_says_so_with_status_1_and_no_pause(self):
        self.write("song.wav", wav_bytes(1, b"x"))
        # Standard input stays open: a pause here would hang until the timeout.
        patterns = ["*.flac", "missing/*.wav", "song.wav/", "x" * 260, "d/" * 130 + "*"]
        if not e2e.WINDOWS and not os.path.lexists("/song.wav"):
            patterns.append("/song.wav")  # the root folder's, not the working folder's
        for pattern in patterns:
            with self.subTest(pattern=pattern[:20]):
                proc = subprocess.Popen(e2e.EMULATOR + [e2e.KORVEN, pattern], cwd=self.dir, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                out, err = proc.communicate(timeout=e2e.HANG)
                self.assertEqual(out, self.lines("No files matching " + pattern))
                self.assertEqual(err, b"")
                self.assertEqual(proc.returncode, 1)
        self.assertEqual(self.files(), ["song.wav"])

    def test_a_pattern_that_only_matches_folders_prints_nothing(self):
        os.mkdir(self.path("a.wav"))
        os.mkdir(self.path("b.wav"))
        self.assertEqual(self.run_korven("*.wav", "-R"), (b"", 0))
        self.assertEqual(self.files(), ["a.wav", "b.wav"])

    def test_pattern_with_a_folder_works_in_that_folder(self):
        os.makedirs(self.path("rec/sub"))
        self.write("rec/sub/song.wav", wav_bytes(3, b"abc"))
        self.write("song.wav", wav_bytes(3, b"top"))
        sep = "\\" if e2e.WINDOWS else "/"
        pattern = "rec" + sep + "sub" + sep + "*.wav"
        out, status = self.run_korven(pattern, "-R")
        wav, mel = "rec%ssub%ssong.wav" % (sep, sep), "rec%ssub%ssong.mel" % (sep, sep)
        self.assertEqual(out, self.lines(*self.converted_lines(wav, mel, 3)))
        self.assertEqual(status, 0)
        self.assertEqual(self.files("rec/sub"), ["song.mel"])
        self.assert_mel("rec/sub/song.mel", b"abc")
        self.assertEqual(self.files(), ["rec", "song.wav"])

    @posix_only("on Windows every argument that begins with '/' is a switch")
    def test_absolute_pattern_is_a_pattern_not_a_switch(self):
        self.write("song.wav", wav_bytes(3, b"abc"))
        pattern = os.path.join(self.dir, "*.wav")
        other = tempfile.mkdtemp(prefix="korven-cwd-")
        try:
            for args in [[pattern], [pattern, "-R"]]:
                out, status = self.run_korven(*args, cwd=other)
                wav, mel = self.path("song.wav"), self.path("song.mel")
                self.assertEqual(out, self.lines(*self.converted_lines(wav, mel, 3)))
                self.assertEqual(status, 0)
            self.assertEqual(self.files(), ["song.mel"])
            self.assertEqual(os.listdir(other), [])
        finally:
            os.rmdir(other)

    @posix_only("'\\' separates folders on Windows")
    def test_backslash_is_part_of_a_posix_name(self):
        self.write("x\\y.wav", wav_bytes(2, b"xy"))
        out, status = self.run_korven("x\\*.wav")
        self.assertEqual(out, self.lines(*self.converted_lines("x\\y.wav", "x\\y.mel", 2)))
        self.assert_mel("x\\y.mel", b"xy")

    def test_declared_size_against_the_bytes_there_are(self):
        cases = [  # name, data_size, sample bytes present, bytes copied
            ("empty.wav", 0, 10, 0), ("one.wav", 1, 10, 1), ("two.wav", 2, 10, 2),
            ("short.wav", 100, 10, 10), ("stream.wav", 0xFFFFFFFF, 70000, 70000),
            ("big.wav", 2 * 65535 + 2, 2 * 65535 + 2, 2 * 65535 + 2), ("neg.wav", 0x80000001, 9, 9),
        ]
        for name, size, present, _ in cases:
            self.write(name, wav_bytes(size, samples(present)))
        self.write("tiny.wav", b"RIFF\0\0")
        out, status = self.run_korven("*.wav")
        expected = []
        for name, _, present, copied in sorted(cases + [("tiny.wav", 0, 0, 0)]):
            expected += self.converted_lines(name, name[:-4] + ".mel", copied)
            self.assert_mel(name[:-4] + ".mel", samples(present)[:copied])
        self.assertEqual(out, self.lines(*expected))
        self.assertEqual(status, 0)

    def test_delete_over_several_flush_groups(self):
        names = ["take%03d.wav" % i for i in range(600)]
        for i, name in enumerate(names):
            self.write(name, wav_bytes(3, samples(3, seed=i)))
        out, status = self.run_korven("*.wav", "-R")
        self.assertEqual(status, 0)
        self.assertEqual(out.count(b" ..converted to.. "), len(names))
        self.assertEqual(self.files(), sorted(n[:-4] + ".mel" for n in names))
        for i, name in enumerate(names):
            self.assert_mel(name[:-4] + ".mel", samples(3, seed=i))

    def test_files_the_batch_creates_are_not_taken_as_entries(self):
        self.write("a.wav", wav_bytes(1, b"a"))
        out, status = self.run_korven("*")
        self.assertEqual(out, self.lines(*self.converted_lines("a.wav", "a.mel", 1)))
        self.assertEqual(self.files(), ["a.mel", "a.wav"])


@posix_only("a POSIX shell expands wildcards; the Windows command interpreter does not")
class ShellExpandedTest(KorvenTest):
    """A pattern left unquoted reaches korven as the names the shell matched."""

    def run_in_shell(self, arguments, before=""):
        """Runs korven through sh with `arguments` as typed there, unquoted
        wildcards expanded in byte order, after the shell commands `before`;
        returns (stdout bytes, exit status)."""
        proc = subprocess.run(["/bin/sh", "-c", before + 'exec "$0" ' + arguments, e2e.KORVEN], cwd=self.dir,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=e2e.HANG, env=dict(os.environ, LC_ALL="C"))
        self.assertEqual(proc.stderr, b"", "standard error must stay empty")
        return proc.stdout, proc.returncode

    def test_a_name_that_looks_like_a_switch_is_converted_not_obeyed(self):
        # Another user's empty "-R.wav" must not turn deletion on.
        self.write("-R.wav", b"")
        for name in ["a.wav", "b.wav", "c.wav"]:
            self.write(name, wav_bytes(2, name[:2].encode()))
        out, status = self.run_in_shell("*.wav")
        self.assertEqual(out, self.lines(*self.converted_lines("-R.wav", "-R.mel", 0),
                                         *self.converted_lines("a.wav", "a.mel", 2),
                                         *self.converted_lines("b.wav", "b.mel", 2),
                                         *self.converted_lines("c.wav", "c.mel", 2)))
        self.assertEqual(status, 0)
        self.assertEqual(self.files(), ["-R.mel", "-R.wav", "a.mel", "a.wav", "b.mel", "b.wav", "c.mel", "c.wav"])
        for name in ["a", "b", "c"]:
            self.assert_mel(name + ".mel", (name + ".").encode())

    def test_every_expanded_name_is_converted(self):
        names = ["take%03d.wav" % i for i in range(100)]
        # Far more names than descriptors: one folder is held for them all.
        cases = [("*.wav", ""), ("*.wav -R", ""), ("*.wav -R", "ulimit -n 32 && ")]
        for arguments, before in cases:
            with self.subTest(arguments=arguments, before=before):
                for name in self.files():
                    if name.endswith(".mel"):
                        os.remove(self.path(name))
                for i, name in enumerate(names):
                    self.write(name, wav_bytes(3, samples(3, seed=i)))
                out, status = self.run_in_shell(arguments, before)
                expected = []
                for name in names:
                    expected += self.converted_lines(name, name[:-4] + ".mel", 3)
                self.assertEqual(out, self.lines(*expected))
                self.assertEqual(status, 0)
                mels = [n[:-4] + ".mel" for n in names]
                self.assertEqual(self.files(), sorted(mels + (names if "-R" not in arguments else [])))
                for i, mel in enumerate(mels):
                    self.assert_mel(mel, samples(3, seed=i))

    def test_a_file_named_twice_is_converted_once(self):
        self.write("a.wav", wav_bytes(1, b"a"))
        self.write("b.wav", wav_bytes(1, b"b"))
        out, status = self.run_korven("a.wav", "*.wav", "a.wav")
        self.assertEqual(out, self.lines(*self.converted_lines("a.wav", "a.mel", 1),
                                         "Skipping a.wav: a.mel was already written by this run",
                                         *self.converted_lines("b.wav", "b.mel", 1),
                                         "Skipping a.wav: a.mel was already written by this run"))
        self.assertEqual(status, 0)
        self.assertEqual(self.files(), ["a.mel", "a.wav", "b.mel", "b.wav"])
        self.assert_mel("a.mel", b"a")

    def test_an_argument_that_matches_nothing_is_reported_and_the_batch_goes_on(self):
        # sh hands an unmatched wildcard over as it was typed.
        both = ["a.mel", "a.wav", "b.mel", "b.wav"]
        for arguments, expected, left in [
                ("a.wav missing.wav b.wav", ["a", "No files matching missing.wav", "b"], both),
                ("a.wav '*.flac' b.wav -R", ["a", "No files matching *.flac", "b"], ["a.mel", "b.mel"]),
                ("*.flac a.wav b.wav", ["No files matching *.flac", "a", "b"], both)]:
            with self.subTest(arguments=arguments):
                self.write("a.wav", wav_bytes(1, b"a"))
                self.write("b.wav", wav_bytes(1, b"b"))
                out, status = self.run_in_shell(arguments)
                lines = []
                for line in expected:
                    lines += self.converted_lines(line + ".wav", line + ".mel", 1) if len(line) == 1 else [line]
                self.assertEqual(out, self.lines(*lines))
                self.assertEqual(status, 1)
                self.assertEqual(self.files(), left)
                self.assert_mel("a.mel", b"a")
                self.assert_mel("b.mel", b"b")
                for name in self.files():
                    os.remove(self.path(name))

    def test_a_quoted_pattern_that_begins_with_a_dash_is_a_pattern(self):
        self.write("-take1.wav", wav_bytes(1, b"1"))
        self.write("-take2.wav", wav_bytes(1, b"2"))
        self.write("other.WAV", wav_bytes(1, b"o"))
        out, status = self.run_in_shell("'-take*.wav' -R")
        self.assertEqual(out, self.lines(*self.converted_lines("-take1.wav", "-take1.mel", 1),
                                         *self.converted_lines("-take2.wav", "-take2.mel", 1)))
        self.assertEqual(status, 0)
        self.assertEqual(self.files(), ["-take1.mel", "-take2.mel", "other.WAV"])
        self.assertEqual(self.read("other.WAV"), wav_bytes(1, b"o"))

    def test_names_whose_letter_case_changes_their_order_are_each_found(self):
        # The shell gives B.wav before a.wav, in byte order; korven looks
        # each name up in the folder's listing without regard to case, in
        # which a.wav comes first. Each must be found, in the order given.
        for name in ["B.wav", "a.wav", "c.wav"]:
            self.write(name, wav_bytes(2, name[:2].encode()))
        for arguments, order in [("*.wav", ["B", "a", "c"]), ("c.wav B.wav a.wav", ["c", "B", "a"]),
                                 ("*.wav -R", ["B", "a", "c"])]:
            with self.subTest(arguments=arguments):
                out, status = self.run_in_shell(arguments)
                expected = []
                for stem in order:
                    expected += self.converted_lines(stem + ".wav", stem + ".mel", 2)
                self.assertEqual(out, self.lines(*expected))
                self.assertEqual(status, 0)
                for stem in order:
                    self.assert_mel(stem + ".mel", (stem + ".").encode())
                    os.remove(self.path(stem + ".mel"))
        self.assertEqual(self.files(), [])


class SameFileTest(KorvenTest):
    def test_an_entry_that_is_its_own_mel_is_skipped(self):
        self.write("old.mel", b"precious")
        self.write("new.wav", wav_bytes(1, b"n"))
        out, status = self.run_korven("*", "-R")
        self.assertEqual(out, self.lines(*self.converted_lines("new.wav", "new.mel", 1),
                                         "Skipping old.mel: it is its own MEL file"))
        self.assertEqual(status, 0)
        self.assertEqual(self.read("old.mel"), b"precious")

    @posix_only("hard links are made with os.link")
    def test_a_hard_link_to_the_wav_in_the_mels_place_is_the_same_file(self):
        self.write("take.wav", wav_bytes(2, b"tk"))
        os.link(self.path("take.wav"), self.path("take.mel"))
        out, status = self.run_korven("take.wav", "-R")
        self.assertEqual(out, self.lines("Skipping take.wav: it is its own MEL file"))
        self.assertEqual(self.read("take.wav"), wav_bytes(2, b"tk"))
        self.assertEqual(self.read("take.mel"), wav_bytes(2, b"tk"))

    def test_two_entries_with_one_mel_name_convert_only_the_first(self):
        self.write("a.txt", wav_bytes(4, b"text"))
        self.write("a.wav", wav_bytes(5, b"sound"))
        out, status = self.run_korven("a.*", "-R")
        # Both are kept: once a.txt were gone, the next run would convert
        # a.wav over the only copy of it.
        self.assertEqual(out, self.lines(
            *self.converted_lines("a.txt", "a.mel", 4),
            "Skipping a.wav: a.mel was already written by this run",
            "Keeping a.txt: a.wav would also be converted to a.mel"))
        self.assertEqual(status, 0)
        self.assert_mel("a.mel", b"text")
        self.assertEqual(self.files(), ["a.mel", "a.txt", "a.wav"])
        self.assertEqual(self.read("a.wav"), wav_bytes(5, b"sound"))

    @posix_only("names that differ only in case are one name on Windows")
    def test_names_that_differ_in_case_are_two_entries_with_one_mel(self):
        self.write("a.WAV", wav_bytes(5, b"upper"))
        self.write("a.wav", wav_bytes(5, b"lower"))
        out, status = self.run_korven("*.wav", "-R")
        self.assertEqual(out, self.lines(
            *self.converted_lines("a.WAV", "a.mel", 5),
            "Skipping a.wav: a.mel was already written by this run",
            "Keeping a.WAV: a.wav would also be converted to a.mel"))
        self.assert_mel("a.mel", b"upper")
        self.assertEqual(self.files(), ["a.WAV", "a.mel", "a.wav"])

    def test_no_run_after_another_loses_a_recording_whose_mel_name_another_file_shares(self):
        # Each run converts the first of the two in byte order; were -R to
        # delete it, the next run would convert the other over its only copy.
        cases = [  # the files, the pattern, the one converted, the other
            (["a.WAV", "a.wav"], "*.wav", "a.WAV", "a.wav"),
            (["b.wav", "b.wave"], "b.wav*", "b.wav", "b.wave"),
            (["c", "c.wav"], "c*", "c", "c.wav"),
            (["take.txt", "take.wav"], "*.wav", "take.wav", "take.txt"),
        ]
        for files, pattern, first, other in cases:
            if e2e.WINDOWS and files[0].lower() == files[1].lower():
                continue  # one name on Windows
            with self.subTest(files=files):
                for name in self.files():
                    os.remove(self.path(name))
                recordings = {name: wav_bytes(len(name), name.encode()) for name in files}
                for name, content in recordings.items():
                    self.write(name, content)
                mel = first.split(".")[0] + ".mel"
                for args in [(pattern, "-R"), (pattern, "-R"), (pattern,), (pattern, "-R")]:
                    out, status = self.run_korven(*args)
                    self.assertEqual(status, 0)
                    if "-R" in args:
                        self.assertIn(self.lines("Keeping %s: %s would also be converted to %s" % (first, other, mel)),
                                      out)
                    for name, content in recordings.items():
                        self.assertEqual(self.read(name), content, "%s after %s" % (name, args))


@posix_only("inode numbers that a file system gives out again")
class AnotherRunTest(e2e.HeldBatch, KorvenTest):
    def test_a_mel_name_that_took_the_number_of_this_runs_replaced_mel_is_not_this_runs(self):
        # Another run replaced a.mel, which this run wrote, and a file it
        # wrote next took the freed inode number: z.mel is not this run's.
        # On an ext4 of the test's own, which gives the lowest free number
        # of the folder's group to the next file, nothing else takes it
        # first; the temporary folder's is shared with every other program.
        fs = e2e.MountedFileSystem("ext4")
        self.addCleanup(fs.unmount)
        if fs.mounted:
            self._folder.cleanup()
            self.dir = fs.path
        self.write("a.wav", wav_bytes(1, b"a"))
        self.write("z.wav", wav_bytes(1, b"z"))
        self.write_fillers(self.dir, "f")
        proc, out = self.start_held(["*.wav"])
        number = os.stat(self.path("a.mel")).st_ino
        self.write("replacement", b"another run's a")
        os.rename(self.path("replacement"), self.path("a.mel"))
        reused = False
        for attempt in range(100):
            self.write("candidate", b"another run's z")
            if os.stat(self.path("candidate")).st_ino == number:
                os.rename(self.path("candidate"), self.path("z.mel"))
                reused = True
                break
            os.rename(self.path("candidate"), self.path("spent%d" % attempt))
        lines, status = self.finish_held(proc, out)
        if not reused:
            self.skipTest("this file system gave out no inode number again (%s)" % (fs.reason or "ext4"))
        self.assertEqual(status, 0)
        self.assertNotIn(b"already written by this run", lines)
        self.assertIn(self.lines(*self.converted_lines("z.wav", "z.mel", 1)), lines)
        self.assert_mel("z.mel", b"z")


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
        # The system's path limit, PATH_MAX: 4096 bytes with the NUL.
        self.write("take.wav", wav_bytes(2, b"tk"))
        for length, found in [(259, True), (260, True), (4095, True), (4096, False)]:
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

    @posix_only("the Windows search has limits of its own on a pattern")
    def test_a_folder_deeper_than_259_bytes_is_searched(self):
        deep = os.path.join(*["recordings-of-%02d" % i for i in range(20)])
        os.makedirs(self.path(deep))
        self.assertGreater(len(deep), 300)
        for pattern in [deep + "/*.wav", deep + "/take.wav"]:
            with self.subTest(pattern=pattern[-12:]):
                with open(self.path(os.path.join(deep, "take.wav")), "wb") as f:
                    f.write(wav_bytes(2, b"tk"))
                out, status = self.run_korven(pattern, "-R")
                self.assertEqual(out, self.lines(*self.converted_lines(deep + "/take.wav", deep + "/take.mel", 2)))
                self.assertEqual(status, 0)
                self.assertEqual(os.listdir(self.path(deep)), ["take.mel"])

    @posix_only("names that differ only in case are one name on Windows")
    def test_an_entry_that_is_its_mel_but_for_case_is_another_file(self):
        self.write("take.MEL", wav_bytes(3, b"tkm"))
        out, status = self.run_korven("take.*")
        self.assertEqual(out, self.lines(*self.converted_lines("take.MEL", "take.mel", 3)))
        self.assertEqual(status, 0)
        self.assertEqual(self.files(), ["take.MEL", "take.mel"])
        self.assert_mel("take.mel", b"tkm")


@posix_only("descriptor limits and /proc")
class ManyFoldersTest(HeldBatch, KorvenTest):
    def folder_descriptors(self, proc):
        """The folders under the test's folder that korven holds open."""
        fds = "/proc/%d/fd" % proc.pid
        held = []
        for fd in os.listdir(fds):
            try:
                target = os.readlink(os.path.join(fds, fd))
            except OSError:
                continue
            if target.startswith(os.path.realpath(self.dir) + "/") and os.path.isdir(target):
                held.append(os.path.basename(target))
        return sorted(set(held))

    def test_many_patterns_over_many_folders_under_a_low_descriptor_limit(self):
        # What a shell gives for */*.wav quoted per folder: each folder is
        # let go after its pattern, so a low limit is never reached, and a
        # folder named again later is matched against its first listing.
        count = 60
        stem = "x" * 100
        for i in range(count):
            os.mkdir(self.path("d%02d" % i))
            self.write("d%02d/%s.wav" % (i, stem), wav_bytes(2, b"%02d" % i))
        patterns = ["d%02d/*.wav" % i for i in range(count)] + ["d00/*"]

        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (16, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        expected = []
        for i in range(count):
            wav, mel = "d%02d/%s.wav" % (i, stem), "d%02d/%s.mel" % (i, stem)
            expected += ["Converting %s ..to.. %s" % (wav, mel), "%s ..converted to.. %s Date lenght: 2" % (wav, mel)]
        expected.append("Skipping d00/%s.wav: d00/%s.mel was already written by this run" % (stem, stem))
        expected = self.lines(*expected)
        proc, out = self.start_held(patterns, preexec=few_descriptors)
        # Held in the lines of one pattern after another: only that
        # pattern's folder is open each time.
        lines, held = b"", []
        while len(expected) - len(lines) > 4096:  # more than the pipe holds: korven waits
            self.wait_until_held(proc, traced=False)
            held.append(self.folder_descriptors(proc))
            lines += os.read(out, 512)
        rest, status = self.finish_held(proc, out)
        self.assertEqual([folders for folders in held if len(folders) != 1], [])
        self.assertGreater(len(held), 20)
        self.assertEqual(lines + rest, expected)
        self.assertEqual(status, 0)
        for i in range(count):
            self.assertEqual(self.files("d%02d" % i), [stem + ".mel", stem + ".wav"])
            self.assert_mel("d%02d/%s.mel" % (i, stem), b"%02d" % i)


if __name__ == "__main__":
    e2e.main()
