#!/usr/bin/env python3
"""End-to-end tests of when two names are one MEL name on a file system that
folds case: exFAT through exfat-fuse, which takes Take.mel and take.mel, or
É.mel and é.mel, for one file and gives each spelling an inode number of its
own, so that only the names can tell; and an ext4 folder with the casefold
attribute, which folds beyond ASCII too; and xfs made case-insensitive for
ASCII (mkfs.xfs -n version=ci), which korven counts among the folders that
compare bytes, so that only the files' identities tell. Root only (loop
devices, a FUSE mount). See e2e.py for how to run them."""

import os
import unittest

import e2e
from e2e import KorvenTest, MountedFileSystem, OnFileSystem, posix_only, run_quietly, wav_bytes

XFS_ASCII_CASE = ("-n", "version=ci")
# Set in the user-mode kernel's run of this module.
XFS_INSIDE = "KORVEN_XFS_ASCII_CASE_INSIDE"


class FoldedNames:
    """The shapes, on a folder that folds case."""

    BEYOND_ASCII = True  # whether it folds É and é too

    def put(self, name, content):
        with open(os.path.join(os.fsencode(self.dir), name.encode("utf-8")), "wb") as f:
            f.write(content)

    def names(self):
        return sorted(os.fsdecode(n) for n in os.listdir(os.fsencode(self.dir)))

    def text(self, *lines):
        return "".join(line + "\n" for line in lines).encode("utf-8")

    def test_two_entries_of_one_mel_name_keep_both_recordings(self):
        # The second entry's MEL name is the first one's MEL file to exFAT:
        # it is not written over it, and neither WAV file is deleted.
        cases = [
            ("take.*", "Take.wav", "take.txt", "Take.mel", "take.mel"),
            ("*.wav*", "A.wav", "a.wave", "A.mel", "a.mel"),
            ("*.wav*", "\u00c9.wav", "\u00e9.wave", "\u00c9.mel", "\u00e9.mel"),
        ]
        for pattern, first, second, first_mel, second_mel in cases:
            if not self.BEYOND_ASCII and not first.isascii():
                continue
            with self.subTest(first=first, second=second):
                for name in os.listdir(self.dir):
                    os.unlink(os.path.join(self.dir, name))
                self.put(first, wav_bytes(5, b"first"))
                self.put(second, wav_bytes(6, b"second"))
                out, status = self.run_korven(pattern, "-R")
                self.assertEqual(out, self.text(
                    *self.converted_lines(first, first_mel, 5),
                    "Skipping %s: %s was already written by this run" % (second, second_mel),
                    "Keeping %s: %s would also be converted to %s" % (first, second, first_mel)))
                self.assertEqual(status, 0)
                self.assertEqual(self.names(), sorted([first_mel, first, second]))
                self.assertEqual(self.read(first_mel), e2e.MEL_HEADER + b"first")
                self.assertEqual(self.read(second), wav_bytes(6, b"second"))

    def test_a_later_run_never_replaces_another_spellings_mel_file(self):
        self.put("\u00d6.wav", wav_bytes(5, b"first"))
        out, status = self.run_korven("*.wav", "-R")
        self.assertEqual(out, self.text(*self.converted_lines("\u00d6.wav", "\u00d6.mel", 5)))
        self.put("\u00f6.txt", wav_bytes(6, b"second"))
        out, status = self.run_korven("\u00f6.txt", "-R")
        self.assertEqual(out, self.text("Converting \u00f6.txt ..to.. \u00f6.mel",
                                        "mel \u00f6.mel is another file's name"))
        self.assertEqual(status, 0)
        self.assertEqual(self.names(), ["\u00d6.mel", "\u00f6.txt"])
        self.assertEqual(self.read("\u00d6.mel"), e2e.MEL_HEADER + b"first")
        self.assertEqual(self.read("\u00f6.txt"), wav_bytes(6, b"second"))

    def test_a_mel_file_whose_mel_name_is_its_own_is_skipped(self):
        content = e2e.MEL_HEADER + b"0123456789" * 4
        self.put("X.MEL", content)
        out, status = self.run_korven("*", "-R")
        self.assertEqual(out, self.text("Skipping X.MEL: it is its own MEL file"))
        self.assertEqual(status, 0)
        self.assertEqual(self.names(), ["X.MEL"])
        self.assertEqual(self.read("X.MEL"), content)


@posix_only("exFAT is mounted through exfat-fuse on Linux")
class ExfatNamesTest(FoldedNames, OnFileSystem, KorvenTest):
    # A file system for each test: the runs of an older korven killed the
    # FUSE server with some of these shapes.
    KIND = "exfat"


@posix_only("casefold folders are ext4's, on Linux")
class Ext4CasefoldNamesTest(FoldedNames, OnFileSystem, KorvenTest):
    KIND = "ext4"
    MKFS_OPTIONS = ("-O", "casefold")

    def setUp(self):
        super().setUp()
        # The attribute is a folder's, given while it is empty.
        folder = os.path.join(self.dir, "folded")
        os.mkdir(folder)
        failure = run_quietly("chattr", "+F", folder)
        if failure:
            self.skipTest("no casefold folder here: " + failure)
        self.dir = folder


@posix_only("xfs is Linux's")
class XfsAsciiCaseNamesTest(FoldedNames, KorvenTest):
    BEYOND_ASCII = False
    # Ö.mel and ö.mel are two files there.
    test_a_later_run_never_replaces_another_spellings_mel_file = None

    def setUp(self):
        super().setUp()
        self.fs = None
        if not os.environ.get(XFS_INSIDE):
            # Kernels from 6.3 on may be built without it (XFS_SUPPORT_ASCII_CI).
            self.fs = MountedFileSystem("xfs", mkfs_options=XFS_ASCII_CASE)
            if not self.fs.mounted:
                self.fs.unmount()
                self.skipTest(self.fs.reason + "; the user-mode kernel's run tries it there")
            self.dir = self.fs.path
        # The shape is real: the folder takes Fold and fold for one name.
        self.write("Fold", b"")
        self.assertTrue(os.path.exists(self.path("fold")), "this xfs folds no case")
        os.unlink(self.path("Fold"))

    def tearDown(self):
        if self.fs:
            self.fs.unmount()
        super().tearDown()


@posix_only("the user-mode kernel is Linux's")
class XfsAsciiCaseInUserModeKernel(unittest.TestCase):
    def test_the_ascii_case_shapes_on_the_user_mode_kernels_xfs(self):
        if os.environ.get(XFS_INSIDE):
            self.skipTest("this is the user-mode kernel's run")
        probe = MountedFileSystem("xfs", mkfs_options=XFS_ASCII_CASE)
        mounted = probe.mounted
        probe.unmount()
        if mounted:
            self.skipTest("this machine's kernel mounts it: XfsAsciiCaseNamesTest ran on it")
        log = e2e.run_in_user_mode_kernel(self, __file__, ["XfsAsciiCaseNamesTest"], [],
                                          "mkfs.xfs -q -f " + " ".join(XFS_ASCII_CASE), "xfs", XFS_INSIDE, 320)
        self.assertIn("Ran 2 tests", log)


if __name__ == "__main__":
    e2e.main()
