#!/usr/bin/env python3
"""End-to-end tests of which names a pattern selects and how names are used
and printed: on Windows by their long names only, each file under its own
name whatever the ANSI code page, printed without best-fit look-alikes. See
e2e.py for how to run them.

Under wine, Linux's UTF-8 file names are the Windows names. Redirected
output is in wine's default ANSI code page, 1252. What wine can't show here:
names with a surrogate without its partner (Linux names are bytes, and wine
maps them from UTF-8), names longer than 255 bytes of UTF-8 (the Linux
limit), and other code pages (932 needs a Japanese locale installed for wine
to keep the names); the unit tests cover the conversions and the matcher for
those. wine hands what korven writes to its console on to a terminal in
UTF-8."""

import os
import re
import subprocess

import e2e
from e2e import KorvenTest, wav_bytes, windows_only


def setUpModule():
    if e2e.WINDOWS:
        # wine reads Linux names and arguments in the locale's character set.
        os.environ["LC_ALL"] = "C.UTF-8"


class NamesTest(KorvenTest):
    def put(self, name, content):
        """Creates a file whose name may be any Unicode text."""
        with open(os.path.join(os.fsencode(self.dir), name.encode("utf-8")), "wb") as f:
            f.write(content)

    def names(self, folder=""):
        return sorted(os.fsdecode(n) for n in os.listdir(os.fsencode(self.path(folder))))

    def shown(self, text):
        """A line as korven prints it: the bytes of ANSI code page 1252 on
        Windows, '?' for what it lacks; the name's own bytes on POSIX."""
        return text.encode("cp1252", errors="replace") if e2e.WINDOWS else text.encode("utf-8")

    def printed(self, *lines):
        return b"".join(self.shown(line) + self.nl.encode() for line in lines)

    def converted(self, wav, mel, count):
        return ["Converting %s ..to.. %s" % (wav, mel), "%s ..converted to.. %s Date lenght: %d" % (wav, mel, count)]

    def test_a_pattern_selects_long_names_never_aliases(self):
        # On Windows take.wavx has an alias like TAKE~1.WAV and long name
        # here.wave one like LONG~1.WAV: neither may be selected by it.
        for name in ["take.wavx", "long name here.wave", "notes.wav.bak", "song.wav", "SONG2.WAV"]:
            self.put(name, wav_bytes(2, name[:2].encode()))
        out, status = self.run_korven("*.wav", "-R")
        self.assertEqual(out, self.printed(*self.converted("SONG2.WAV", "SONG2.mel", 2),
                                           *self.converted("song.wav", "song.mel", 2)))
        self.assertEqual(status, 0)
        self.assertEqual(self.names(), ["SONG2.mel", "long name here.wave", "notes.wav.bak", "song.mel",
                                        "take.wavx"])
        self.assert_mel("song.mel", b"so")

    def test_an_alias_ending_in_the_pattern_selects_nothing(self):
        # .wav has an alias like _WAV~1 on Windows.
        self.put(".wav", wav_bytes(1, b"w"))
        self.put("take1", wav_bytes(1, b"t"))
        out, status = self.run_korven("*1", "-R")
        self.assertEqual(out, self.printed(*self.converted("take1", "take1.mel", 1)))
        self.assertEqual(self.names(), [".wav", "take1.mel"])

    def test_a_name_with_a_fullwidth_solidus_stays_in_its_folder(self):
        # Best-fit, ..／victim.wav was ../victim.wav: -R deleted a file
        # outside the folder and outside the pattern.
        os.mkdir(self.path("work"))
        self.write("victim.wav", wav_bytes(6, b"victim"))
        self.put("work/..\uff0fvictim.wav", wav_bytes(5, b"decoy"))
        out, status = self.run_korven("*.wav", "-R", cwd=self.path("work"))
        self.assertEqual(out, self.printed(*self.converted("..\uff0fvictim.wav", "..\uff0fvictim.mel", 5)))
        self.assertEqual(status, 0)
        self.assertEqual(self.names("work"), ["..\uff0fvictim.mel"])
        self.assertEqual(self.names(), ["victim.wav", "work"])
        self.assertEqual(self.read("victim.wav"), wav_bytes(6, b"victim"))

    def test_names_beyond_the_code_page_convert_under_their_own_names(self):
        # Greek isn't in code page 1252, nor the look-alikes of '/', '\' and
        # ':'; a fullwidth 'a' is not an 'a'. Each converts, and prints as '?'
        # on Windows, never as a separator, a drive or another letter.
        names = ["\u03b1\u03b2\u03b3.wav", "x\uff0fy\u2215z\uff3cw\u2216v\uff1au.wav", "\uff41.wav"]
        for i, name in enumerate(names):
            self.put(name, wav_bytes(1, bytes([65 + i])))
        self.put("a.mel", b"not touched")
        out, status = self.run_korven("*.wav", "-R")
        expected = []
        for name in sorted(names, key=lambda n: n.encode("utf-8")):
            expected += self.converted(name, name[:-4] + ".mel", 1)
        self.assertEqual(out, self.printed(*expected))
        self.assertEqual(status, 0)
        self.assertEqual(self.names(), sorted(["a.mel"] + [n[:-4] + ".mel" for n in names]))
        self.assertEqual(self.read("a.mel"), b"not touched")

    def test_names_beyond_the_bmp_convert_under_their_own_names(self):
        # Each character here takes a surrogate pair in UTF-16: U+10000 and
        # U+10FFFF, the first and the last, and U+1F3B5. Each name's MEL file
        # has the very same characters, and a code page prints each as one
        # '?', never as two, nor as a piece of another character.
        names = ["\U0001F3B5 take.wav", "\U00010000.wav", "\U0010FFFF.wav", "a\U0001F3B5\U0001F3B5b.wav"]
        for i, name in enumerate(names):
            self.put(name, wav_bytes(1, bytes([65 + i])))
        out, status = self.run_korven("*.wav", "-R")
        expected = []
        for name in sorted(names, key=lambda n: n.encode("utf-8")):
            expected += self.converted(name, name[:-4] + ".mel", 1)
        self.assertEqual(out, self.printed(*expected))
        self.assertEqual(status, 0)
        self.assertEqual(self.names(), sorted(n[:-4] + ".mel" for n in names))
        for i, name in enumerate(names):
            self.assert_mel(os.fsdecode(name[:-4].encode("utf-8")) + ".mel", bytes([65 + i]))

    @windows_only("a '?' of the Windows search takes one UTF-16 unit")
    def test_a_character_beyond_the_bmp_takes_two_question_marks(self):
        self.put("x\U00010000.wav", wav_bytes(1, b"p"))
        self.put("x\u00e9.wav", wav_bytes(1, b"e"))
        out, status = self.run_korven("x?.wav")
        self.assertEqual(out, self.printed(*self.converted("x\u00e9.wav", "x\u00e9.mel", 1)))
        # A '?' before the dot may match nothing: both names.
        out, status = self.run_korven("x??.wav")
        self.assertEqual(out, self.printed(*self.converted("x\u00e9.wav", "x\u00e9.mel", 1),
                                           *self.converted("x\U00010000.wav", "x\U00010000.mel", 1)))
        self.assertEqual(status, 0)

    def test_names_the_code_page_holds_print_as_they_always_have(self):
        # café and ¥ are in code page 1252: scripts reading the output see
        # its bytes, as before.
        self.put("caf\u00e9 \u00a5.wav", wav_bytes(1, b"c"))
        out, status = self.run_korven("caf*")
        self.assertEqual(out, self.printed(*self.converted("caf\u00e9 \u00a5.wav", "caf\u00e9 \u00a5.mel", 1)))
        if e2e.WINDOWS:
            self.assertIn(b"caf\xe9 \xa5.wav", out)

    def test_a_pattern_beyond_the_code_page_reaches_the_search_whole(self):
        self.put("\u03b1\u03b2\u03b3.wav", wav_bytes(1, b"g"))
        self.put("abc.wav", wav_bytes(1, b"a"))
        out, status = self.run_korven("\u03b1\u03b2\u03b3.wav")
        self.assertEqual(out, self.printed(*self.converted("\u03b1\u03b2\u03b3.wav", "\u03b1\u03b2\u03b3.mel", 1)))
        self.assertEqual(status, 0)

    @windows_only("the Windows console; wine shows it on the terminal in UTF-8")
    def test_a_console_shows_the_real_characters(self):
        import pty
        self.put("\u03b1\u03b2\u03b3.wav", wav_bytes(1, b"g"))
        master, slave = pty.openpty()
        proc = subprocess.Popen(e2e.EMULATOR + [e2e.KORVEN, "*.wav"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                stdout=slave, stderr=subprocess.PIPE)
        os.close(slave)
        seen = e2e.read_until_closed(master)
        os.close(master)
        self.assertEqual(proc.wait(timeout=e2e.HANG), 0)
        self.assertEqual(proc.stderr.read(), b"")
        proc.stderr.close()
        # Without the terminal's cursor controls and carriage returns.
        text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", seen).replace(b"\r", b"")
        lines = self.converted("\u03b1\u03b2\u03b3.wav", "\u03b1\u03b2\u03b3.mel", 1)
        self.assertEqual(text, "".join(line + "\n" for line in lines).encode("utf-8"))

    @windows_only("the Windows console, read back cell for cell by a Windows helper")
    def test_a_console_gets_every_unit_of_lines_longer_than_korvens_buffer(self):
        # Both lines of the conversion are longer than what korven gathers
        # for the console before it writes, and each carries three surrogate
        # pairs across that limit, one unit further on from one case to the
        # next: every unit must reach the console once, in its place, and no
        # pair be cut short. wine's terminal shows no character beyond the
        # BMP, so the helper reads the console's own cells; the terminal is
        # what gives wine a console at all.
        helper = e2e.helper("another_program")
        if not helper:
            self.skipTest("the another_program helper was not built")
        import pty
        folder = ["x" * 200, "\U0001F3B5" * 28]      # 258 units with both separators
        shown = "\\".join(folder) + "\\"
        os.makedirs(self.path(os.path.join(*folder)))
        # The MEL name's pairs take odd places after a WAV name of the same
        # length, even ones after a name one unit shorter.
        for before, extension in [(b, ".wav") for b in range(236, 240)] + [(b, ".wa") for b in range(237, 240)]:
            with self.subTest(before=before, extension=extension):
                stem = "n" * before + "\U0001F3B5" * 3
                name = stem + extension
                self.put(os.path.join(*folder, name), wav_bytes(1, b"c"))
                main, secondary = pty.openpty()
                proc = subprocess.run(e2e.EMULATOR + [helper, "console", e2e.KORVEN, shown + "*", "-R"],
                                      cwd=self.dir, stdin=secondary, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=e2e.HANG)
                os.close(secondary)
                os.close(main)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                units = [proc.stdout[i:i + 2] for i in range(0, len(proc.stdout), 2)]
                width = units.index(b"\n\0")
                self.assertEqual(units[width::width + 1], [b"\n\0"] * (len(units) // (width + 1)))
                cells = b"".join(unit for i, unit in enumerate(units) if i % (width + 1) != width)
                # Each line from the start of a row, the rest of its last row blank.
                expected = b""
                for line in self.converted(shown + name, shown + stem + ".mel", 1):
                    laid = line.encode("utf-16-le")
                    self.assertGreater(len(laid) // 2, 1024)
                    expected += laid + " ".encode("utf-16-le") * (-(len(laid) // 2) % width)
                self.assertEqual(cells, expected)
                self.assertEqual(self.names(os.path.join(*folder)), [stem + ".mel"])
                os.remove(self.path(os.path.join(*folder, stem + ".mel")))

    @windows_only("DOS conventions of the Windows search")
    def test_a_trailing_dot_selects_names_without_an_extension(self):
        # wine's own search took every file for "*.".
        for name in ["noext", "song.wav", ".profile"]:
            self.put(name, wav_bytes(1, b"n"))
        out, status = self.run_korven("*.", "-R")
        self.assertEqual(out, self.printed(*self.converted("noext", "noext.mel", 1)))
        self.assertEqual(status, 0)
        self.assertEqual(self.names(), [".profile", "noext.mel", "song.wav"])

    @windows_only("DOS conventions of the Windows search")
    def test_star_dot_star_selects_every_name(self):
        for name in ["noext", "a.b"]:
            self.put(name, wav_bytes(1, b"n"))
        out, status = self.run_korven("*.*")
        self.assertEqual(out, self.printed(*self.converted("a.b", "a.mel", 1),
                                           *self.converted("noext", "noext.mel", 1)))

    @windows_only("DOS conventions of the Windows search")
    def test_a_question_mark_before_the_dot_may_match_nothing(self):
        # wine's own search never lets '?' match nothing; Windows' does.
        for name in ["day.wav", "day1.wav", "day12.wav"]:
            self.put(name, wav_bytes(1, b"d"))
        out, status = self.run_korven("day?.wav")
        self.assertEqual(out, self.printed(*self.converted("day.wav", "day.mel", 1),
                                           *self.converted("day1.wav", "day1.mel", 1)))

    @windows_only("names that differ only in case are one name there")
    def test_letters_beyond_ascii_match_without_regard_to_case(self):
        self.put("\u03b1\u03b2\u03b3.wav", wav_bytes(1, b"g"))
        out, status = self.run_korven("\u0391\u0392\u0393*")
        self.assertEqual(out, self.printed(*self.converted("\u03b1\u03b2\u03b3.wav", "\u03b1\u03b2\u03b3.mel", 1)))

    @windows_only("names that differ only in case are one name there, beyond ASCII too")
    def test_two_spellings_of_one_mel_name_keep_both_recordings_over_two_runs(self):
        # \u00e9.mel is \u00c9.mel to the file system: the second entry is not
        # converted over the first one's MEL file, and neither is deleted,
        # in this run or the next.
        self.put("\u00c9.wav", wav_bytes(5, b"first"))
        self.put("\u00e9.wave", wav_bytes(6, b"second"))
        for run in (1, 2):
            out, status = self.run_korven("*.wav*", "-R")
            self.assertEqual(out, self.printed(
                *self.converted("\u00c9.wav", "\u00c9.mel", 5),
                "Skipping \u00e9.wave: \u00e9.mel was already written by this run",
                "Keeping \u00c9.wav: \u00e9.wave would also be converted to \u00c9.mel"), "run %d" % run)
            self.assertEqual(status, 0)
            self.assertEqual(self.names(), ["\u00c9.mel", "\u00c9.wav", "\u00e9.wave"])
            self.assertEqual(self.read("\u00c9.mel"), e2e.MEL_HEADER + b"first")
            self.assertEqual(self.read("\u00e9.wave"), wav_bytes(6, b"second"))

    @windows_only("a pattern's length counts UTF-16 units there, bytes on POSIX")
    def test_the_pattern_limit_counts_characters_as_typed(self):
        self.put("\u03b1.wav", wav_bytes(1, b"a"))
        # 259 characters, more bytes in UTF-8: still a pattern. The '?' at the
        # end may match nothing.
        pattern = "\u03b1*" + "?" * 257
        out, status = self.run_korven(pattern)
        self.assertEqual(out, self.printed(*self.converted("\u03b1.wav", "\u03b1.mel", 1)))
        self.assertEqual(status, 0)
        out, status = self.run_korven(pattern + "?")
        self.assertEqual(out, self.printed("No files matching " + pattern + "?"))
        self.assertEqual(status, 1)


if __name__ == "__main__":
    e2e.main()
