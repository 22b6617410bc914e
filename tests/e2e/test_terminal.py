#!/usr/bin/env python3
"""End-to-end tests of names printed to a terminal: a control character in a
name, and a byte that is no part of a UTF-8 character, is shown as '?', so
that no name can steer the terminal, break its line or hide a byte of
itself, while redirected output keeps every byte. See e2e.py for how to run
them."""

import os
import pty
import subprocess

import e2e
from e2e import KorvenTest, posix_only, wav_bytes

NAMES = [
    b"\x1b]0;owned\x07.wav",          # sets the window's title
    b"\x1b]52;c;ZXZpbA==\x07.wav",    # sets the clipboard
    b"line\nbreak.wav",
    b"csi\xc2\x9b2J.wav",              # U+009B, CSI, in UTF-8
    b"caf\xc3\xa9 \xc4\x81.wav",       # no controls: shown as they are
    b"caf\xe9.wav",                   # Latin-1, no UTF-8: a terminal would show caf.wav
    b"\xff\xfe\xc3.wav",              # bytes that begin no character, and one cut short
    b"over\xc0\xaflong.wav",           # an overlong '/'
]


def shown(name):
    """The name as a terminal is to get it: each control character, and
    each byte that is no part of a well-formed UTF-8 character, as '?'."""
    out = bytearray()
    i = 0
    while i < len(name):
        for length in (1, 2, 3, 4):
            try:
                character = name[i:i + length].decode("utf-8")
            except UnicodeDecodeError:
                continue
            code = ord(character)
            out += b"?" if code < 0x20 or 0x7F <= code <= 0x9F else name[i:i + length]
            i += length
            break
        else:
            out += b"?"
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


if __name__ == "__main__":
    e2e.main()
