#!/usr/bin/env python3
"""End-to-end tests of the usage text and the pause after it: which
arguments show it, and that the pause takes one key or one byte of input and
never hangs. See e2e.py for how to run them."""

import os
import subprocess
import time

import e2e
from e2e import PROMPT, USAGE_LINES, KorvenTest, posix_only, wav_bytes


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
                                          stderr=subprocess.PIPE, timeout=e2e.HANG,
                                          preexec_fn=lambda: os.close(0))
                    out, status = proc.stdout, proc.returncode
                    self.assertEqual(proc.stderr, b"")
                else:
                    out, status = self.run_korven(stdin=stdin, timeout=e2e.HANG)
                self.assert_usage(out)
                self.assertEqual(status, 1)

    def test_pause_takes_one_byte_of_piped_input(self):
        proc = subprocess.run(e2e.EMULATOR + [e2e.KORVEN], cwd=self.dir, input=b"xyz", stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=e2e.HANG)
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
        while not seen.endswith(PROMPT.encode()):
            chunk = os.read(master, 4096)
            self.assertNotEqual(chunk, b"", seen)
            seen += chunk
        # Waiting for a key is a read of standard input that doesn't return.
        e2e.wait_until_reading(self, proc, 0)
        self.assertIsNone(proc.poll(), "it must wait for a key")
        os.write(master, b"k")  # one key, no Enter
        self.assertEqual(proc.wait(timeout=e2e.HANG), 1)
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
        deadline = time.monotonic() + e2e.HANG
        # Wait until korven has put the terminal in single-key mode.
        while termios.tcgetattr(slave)[3] & termios.ICANON and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertFalse(termios.tcgetattr(slave)[3] & termios.ICANON, "single-key mode expected")
        os.write(master, b"\x1b[A")  # an arrow key sends three bytes
        self.assertEqual(proc.wait(timeout=e2e.HANG), 1)
        self.assertEqual(proc.stderr.read(), b"")
        proc.stderr.close()
        self.assertEqual(termios.tcgetattr(slave), before)
        os.close(slave)
        os.close(master)


if __name__ == "__main__":
    e2e.main()
