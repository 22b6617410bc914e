#!/usr/bin/env python3
"""End-to-end tests of what a terminal shows: a control character in a
name is shown as '?', so that no name can steer the terminal or break its
line, while redirected output keeps every byte; and a long copy shows its
progress on a status line that korven's lines never keep. See e2e.py for
how to run them."""

import fcntl
import os
import pty
import re
import struct
import subprocess
import termios

import e2e
from e2e import KorvenTest, posix_only, wav_bytes

NAMES = [
    b"\x1b]0;owned\x07.wav",          # sets the window's title
    b"\x1b]52;c;ZXZpbA==\x07.wav",    # sets the clipboard
    b"line\nbreak.wav",
    b"csi\xc2\x9b2J.wav",              # U+009B, CSI, in UTF-8
    b"caf\xc3\xa9 \xc4\x81.wav",       # no controls: shown as they are
]


def shown(name):
    out = bytearray()
    i = 0
    while i < len(name):
        if name[i] < 0x20 or name[i] == 0x7F:
            out += b"?"
            i += 1
        elif name[i:i + 2] == b"\xc2\x9b":
            out += b"?"
            i += 2
        else:
            out.append(name[i])
            i += 1
    return bytes(out)


@posix_only("a pseudo-terminal of a POSIX system")
class TerminalTest(KorvenTest):
    def setUp(self):
        super().setUp()
        for name in NAMES:
            with open(os.path.join(self.dir.encode(), name), "wb") as f:
                f.write(wav_bytes(1, b"x"))

    def expected(self, form, newline):
        lines = []
        for name in sorted(NAMES):
            wav, mel = form(name), form(name[:-4] + b".mel")
            lines += [b"Converting " + wav + b" ..to.. " + mel,
                      wav + b" ..converted to.. " + mel + b" Date lenght: 1"]
        return b"".join(line + newline for line in lines)

    def test_control_characters_in_names_reach_a_terminal_as_question_marks(self):
        main, secondary = pty.openpty()
        proc = subprocess.Popen([e2e.KORVEN, "*.wav"], cwd=self.dir, stdin=subprocess.DEVNULL, stdout=secondary,
                                stderr=subprocess.PIPE)
        os.close(secondary)
        out = e2e.read_until_closed(main)
        os.close(main)
        self.assertEqual(proc.wait(timeout=e2e.HANG), 0)
        self.assertEqual(proc.stderr.read(), b"")
        # The terminal turns each line end into CR LF.
        self.assertEqual(out, self.expected(shown, b"\r\n"))

    def test_redirected_output_keeps_every_byte(self):
        out, status = self.run_korven("*.wav")
        self.assertEqual(status, 0)
        self.assertEqual(out, self.expected(lambda name: name, b"\n"))



@posix_only("a pseudo-terminal of a POSIX system")
class ProgressTest(KorvenTest):
    """korven over one 1 GiB WAV whose copy a preloaded library slows down to
    several seconds, its output on a pseudo-terminal of 100 columns."""

    SIZE = 1 << 30

    def setUp(self):
        super().setUp()
        self.shim = e2e.HELPERS and os.path.join(e2e.HELPERS, "libslow_splice.so")
        if not self.shim or not os.path.exists(self.shim):
            self.skipTest("the slow_splice helper is built only on Linux")
        with open(e2e.KORVEN, "rb") as f:
            if b"__asan_init" in f.read():
                self.skipTest("a sanitizer build must come first among the libraries loaded")
        with open(self.path("long.wav"), "wb") as f:
            f.write(wav_bytes(0x7FFFFFFF, b""))
            f.truncate(self.SIZE)
        copied = self.SIZE - 44
        self.lines_printed = ("Converting long.wav ..to.. long.mel\r\n"
                              "long.wav ..converted to.. long.mel Date lenght: %d\r\n" % copied).encode()

    def run_on_terminal(self, stderr_on_terminal):
        """Returns what the terminal got, and what standard error got when it
        was not the terminal."""
        main, secondary = pty.openpty()
        fcntl.ioctl(secondary, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
        # 1,024 splices in and 1,024 out, 2 ms each: at least four seconds.
        env = dict(os.environ, LD_PRELOAD=self.shim, SLOW_SPLICE_US="2000")
        proc = subprocess.Popen([e2e.KORVEN, "long.wav"], cwd=self.dir, stdin=subprocess.DEVNULL, stdout=secondary,
                                stderr=secondary if stderr_on_terminal else subprocess.PIPE, env=env)
        os.close(secondary)
        out = e2e.read_until_closed(main)
        os.close(main)
        err = b"" if stderr_on_terminal else proc.stderr.read()
        if not stderr_on_terminal:
            proc.stderr.close()
        self.assertEqual(proc.wait(timeout=e2e.HANG), 0)
        return out, err

    def test_a_long_copy_shows_its_progress_and_korvens_lines_stay_as_they_are(self):
        out, _ = self.run_on_terminal(True)
        # Each update goes back to the line's start, writes the status and
        # clears the rest; the erase before korven's next line is the same
        # without a status.
        updates = re.findall(rb"\r([^\r\n\x1b]*)\x1b\[K", out)
        statuses = [u for u in updates if u]
        self.assertGreaterEqual(len(statuses), 2, out[:300])
        pattern = rb"long\.wav: [\d.]+ (B|KiB|MiB|GiB) of 1024\.0 MiB \((\d+)%\), [\d.]+ (B|KiB|MiB|GiB)/s, .* left"
        percents = []
        for status in statuses:
            m = re.fullmatch(pattern, status)
            self.assertTrue(m, status)
            self.assertLess(len(status), 100)
            percents.append(int(m.group(2)))
        self.assertEqual(percents, sorted(percents))
        self.assertEqual(updates[-1], b"", "the status line is erased")
        # None after the result line, and the lines are byte for byte what
        # they are without a status line.
        self.assertTrue(out.endswith(b"long.wav ..converted to.. long.mel Date lenght: %d\r\n" % (self.SIZE - 44)))
        self.assertEqual(re.sub(rb"\r[^\r\n\x1b]*\x1b\[K", b"", out), self.lines_printed)

    def test_with_standard_error_elsewhere_nothing_is_written_there(self):
        out, err = self.run_on_terminal(False)
        self.assertEqual(err, b"")
        self.assertEqual(out, self.lines_printed)

if __name__ == "__main__":
    e2e.main()
