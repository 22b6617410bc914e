#!/usr/bin/env python3
"""End-to-end tests of what only the Windows build does with its arguments
and files: '/' opens a switch, a pattern may begin with a drive, a read-only
WAV file is converted and kept, and names that differ only in case are one
file. See e2e.py for how to run them."""

import subprocess

import e2e
from e2e import KorvenTest, wav_bytes, windows_only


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
