#!/usr/bin/env python3
"""End-to-end tests of the command line, the batch, same-file rules, faults
and interrupts. See e2e.py for how to run them."""

import os
import signal
import stat
import subprocess
import tempfile
import time
import unittest

import e2e
from e2e import (MEL_HEADER, PROMPT, USAGE_LINES, KorvenTest, LongConversion, posix_only, samples,
                 wav_bytes, windows_only)

class UsageTest(KorvenTest):
    def expected_usage(self):
        text = self.lines(*[l.format(version=e2e.VERSION) for l in USAGE_LINES])
        return text + PROMPT.encode() + self.nl.encode()

    def assert_usage(self, out):
        if not e2e.WINDOWS:
            self.assertEqual(out, self.expected_usage())
            return
        # On Windows the prompt is the command interpreter's own.
        text = self.lines(*[l.format(version=e2e.VERSION) for l in USAGE_LINES])
        self.assertEqual(out[:len(text)], text)
        self.assertTrue(out[len(text):].startswith(b"Press any key"), out[len(text):])

    def test_usage_text_then_pause_and_status_1(self):
        self.write("song.wav", wav_bytes(4, b"abcd"))
        for args in [[], ["?"], ["?x", "*.wav", "-R"], ["-R"], ["-r"], ["/R"], ["/r"], ["-x"], ["-"]]:
            with self.subTest(args=args):
                out, status = self.run_korven(*args)
                self.assert_usage(out)
                self.assertEqual(status, 1)
                self.assertEqual(self.files(), ["song.wav"])

    def test_pause_returns_at_once_when_input_ends_or_is_closed(self):
        # Closed standard input, and input that ends: no hang either way.
        for stdin in [subprocess.DEVNULL, None]:
            with self.subTest(stdin=stdin):
                if stdin is None:
                    proc = subprocess.run(e2e.EMULATOR + [e2e.KORVEN], cwd=self.dir, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, timeout=30,
                                          preexec_fn=lambda: os.close(0))
                    out, status = proc.stdout, proc.returncode
                    self.assertEqual(proc.stderr, b"")
                else:
                    out, status = self.run_korven(stdin=stdin, timeout=30)
                self.assert_usage(out)
                self.assertEqual(status, 1)

    def test_pause_takes_one_byte_of_piped_input(self):
        proc = subprocess.run(e2e.EMULATOR + [e2e.KORVEN], cwd=self.dir, input=b"xyz", stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=30)
        self.assert_usage(proc.stdout)
        self.assertEqual(proc.returncode, 1)

    @posix_only("the pause of the Windows build is the command interpreter's")
    def test_pause_on_a_terminal_takes_one_key_without_echo(self):
        import pty
        import termios
        master, slave = pty.openpty()
        proc = subprocess.Popen([e2e.KORVEN], cwd=self.dir, stdin=slave, stdout=slave, stderr=slave,
                                start_new_session=True)
        os.close(slave)
        seen = b""
        deadline = time.monotonic() + 20
        while not seen.endswith(PROMPT.encode()) and time.monotonic() < deadline:
            seen += os.read(master, 4096)
        self.assertTrue(seen.endswith(PROMPT.encode()), seen)
        time.sleep(0.2)
        self.assertIsNone(proc.poll(), "it must wait for a key")
        os.write(master, b"k")  # one key, no Enter
        self.assertEqual(proc.wait(timeout=20), 1)
        rest = b""
        try:
            while True:
                chunk = os.read(master, 4096)
                if not chunk:
                    break
                rest += chunk
        except OSError:
            pass  # the other side is closed
        self.assertEqual(rest, b"\r\n", "the key must not be echoed")
        os.close(master)

    @posix_only("the pause of the Windows build is the command interpreter's")
    def test_terminal_settings_are_restored(self):
        import pty
        import termios
        master, slave = pty.openpty()
        before = termios.tcgetattr(slave)
        proc = subprocess.Popen([e2e.KORVEN], cwd=self.dir, stdin=slave, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, start_new_session=True)
        deadline = time.monotonic() + 20
        # Wait until korven has put the terminal in single-key mode.
        while termios.tcgetattr(slave)[3] & termios.ICANON and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertFalse(termios.tcgetattr(slave)[3] & termios.ICANON, "single-key mode expected")
        os.write(master, b"\x1b[A")  # an arrow key sends three bytes
        self.assertEqual(proc.wait(timeout=20), 1)
        self.assertEqual(proc.stderr.read(), b"")
        proc.stderr.close()
        self.assertEqual(termios.tcgetattr(slave), before)
        os.close(slave)
        os.close(master)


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
        for pattern in ["*.flac", "missing/*.wav", "song.wav/", "x" * 260, "d/" * 130 + "*"]:
            with self.subTest(pattern=pattern[:20]):
                proc = subprocess.Popen(e2e.EMULATOR + [e2e.KORVEN, pattern], cwd=self.dir, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                out, err = proc.communicate(timeout=30)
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

    def run_in_shell(self, arguments):
        """Runs korven through sh with `arguments` as typed there, unquoted
        wildcards expanded in byte order; returns (stdout bytes, exit status)."""
        proc = subprocess.run(["/bin/sh", "-c", 'exec "$0" ' + arguments, e2e.KORVEN], cwd=self.dir,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=60, env=dict(os.environ, LC_ALL="C"))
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
        for i, name in enumerate(names):
            self.write(name, wav_bytes(3, samples(3, seed=i)))
        for arguments in ["*.wav", "*.wav -R"]:
            with self.subTest(arguments=arguments):
                out, status = self.run_in_shell(arguments)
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
        self.assertEqual(out, self.lines(
            *self.converted_lines("a.txt", "a.mel", 4),
            "Skipping a.wav: a.mel was already written by this run"))
        self.assertEqual(status, 0)
        self.assert_mel("a.mel", b"text")
        self.assertEqual(self.files(), ["a.mel", "a.wav"])
        self.assertEqual(self.read("a.wav"), wav_bytes(5, b"sound"))

    @posix_only("names that differ only in case are one name on Windows")
    def test_names_that_differ_in_case_are_two_entries_with_one_mel(self):
        self.write("a.WAV", wav_bytes(5, b"upper"))
        self.write("a.wav", wav_bytes(5, b"lower"))
        out, status = self.run_korven("*.wav", "-R")
        self.assertEqual(out, self.lines(
            *self.converted_lines("a.WAV", "a.mel", 5),
            "Skipping a.wav: a.mel was already written by this run"))
        self.assert_mel("a.mel", b"upper")
        self.assertEqual(self.files(), ["a.mel", "a.wav"])


@posix_only("faults made with POSIX links, FIFOs, /proc, permissions, limits and signals")
class FaultTest(KorvenTest):
    def test_unopenable_entries_fail_alone(self):
        os.symlink("nowhere.wav", self.path("dangling.wav"))
        os.mkfifo(self.path("fifo.wav"))
        self.write("good.wav", wav_bytes(4, b"good"))
        self.write("dangling.mel", b"old mel")
        out, status = self.run_korven("*.wav", "-R", timeout=30)  # a FIFO must not block it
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
                              stdout=write_end, stderr=subprocess.PIPE, timeout=30)
        os.close(write_end)
        self.assertEqual(proc.returncode, -signal.SIGPIPE)
        self.assertEqual(proc.stderr, b"")
        self.assertEqual(self.files(), ["a.wav"])

    def test_failed_standard_output_stops_the_batch_and_deletes_nothing(self):
        self.write("a.wav", wav_bytes(1, b"a"))
        self.write("b.wav", wav_bytes(1, b"b"))
        with open("/dev/full", "wb") as full:
            proc = subprocess.run([e2e.KORVEN, "*.wav", "-R"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                  stdout=full, stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr, b"")
        self.assertEqual(self.files(), ["a.wav", "b.wav"])

    def test_closed_standard_output_converts_nothing(self):
        # The first "Converting" line fails: that file is never opened, so no
        # MEL is written that the user wasn't told of, and none can receive a
        # console line.
        self.write("a.wav", wav_bytes(1, b"a"))
        proc = subprocess.run([e2e.KORVEN, "a.wav", "-R"], cwd=self.dir, stdin=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=30, preexec_fn=lambda: os.close(1))
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr, b"")
        self.assertEqual(self.files(), ["a.wav"])
        self.assertEqual(self.read("a.wav"), wav_bytes(1, b"a"))


class LongConversionTest(LongConversion, KorvenTest):
    """What happens while a long conversion is under way."""

    def interrupt_during_conversion(self, sig):
        self.write_long_wav(0xFFFFFFFF)
        self.write("long.mel", b"old mel")
        self.write("next.wav", wav_bytes(1, b"n"))
        proc, before = self.start_long_conversion()
        self.assertEqual(before, [])
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=60)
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
        proc.communicate(timeout=60)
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
        out, err = proc.communicate(timeout=120)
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


class WindowsTest(KorvenTest):
    @windows_only("'/' opens a switch only there")
    def test_any_argument_beginning_with_slash_is_a_switch(self):
        self.write("x.wav", wav_bytes(2, b"xx"))
        self.write("y.wav", wav_bytes(2, b"yy"))
        # "/rec/*.wav" is a switch whose second character is 'r': deletion on.
        out, status = self.run_korven("/rec/*.wav", "x.wav")
        self.assertEqual(out, self.lines(*self.converted_lines("x.wav", "x.mel", 2)))
        self.assertEqual(status, 0)
        self.assertEqual(self.files(), ["x.mel", "y.wav"])
        out, status = self.run_korven("/abs/*.wav")  # a lone switch: usage
        self.assertEqual(status, 1)

    @windows_only("drive letters")
    def test_a_pattern_with_a_drive_and_folder(self):
        self.write("song.wav", wav_bytes(3, b"abc"))
        folder = "Z:" + self.dir.replace("/", "\\") + "\\"
        out, status = self.run_korven(folder + "*.WAV", "/R", cwd="/")
        self.assertEqual(out, self.lines(*self.converted_lines(folder + "song.wav", folder + "song.mel", 3)))
        self.assertEqual(status, 0)
        self.assertEqual(self.files(), ["song.mel"])

    @windows_only("DeleteFileA refuses read-only files")
    def test_a_read_only_wav_is_converted_and_kept(self):
        self.write("ro.wav", wav_bytes(2, b"ro"))
        subprocess.run(e2e.EMULATOR + ["cmd", "/c", "attrib", "+r", "ro.wav"], cwd=self.dir, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        out, status = self.run_korven("*.wav", "-R")
        self.assertEqual(out, self.lines(*self.converted_lines("ro.wav", "ro.mel", 2)))
        self.assertEqual(status, 0)
        self.assertEqual(self.files(), ["ro.mel", "ro.wav"])

    @windows_only("the same spelling but for case is the same file there")
    def test_an_entry_that_is_its_own_mel_but_for_case(self):
        self.write("take.MEL", b"precious")
        out, status = self.run_korven("take.*", "-R")
        self.assertEqual(out, self.lines("Skipping take.MEL: it is its own MEL file"))
        self.assertEqual(self.read("take.MEL"), b"precious")



if __name__ == "__main__":
    e2e.main()
