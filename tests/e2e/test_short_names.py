#!/usr/bin/env python3
"""End-to-end tests of short 8.3 aliases: recording-session.mel is
RECORD~1.MEL too, so the MEL name of RECORD~1.wav is another file's name,
which korven must leave alone. On the kernel's own vfat: where this
machine's kernel doesn't mount it, the test boots the user-mode kernel that
the power-cut test uses (tests/powercut/), loads vfat there and runs this
module inside it, with the temporary folder on vfat. And on NTFS through
lowntfs-3g, which resolves a file's DOS name, given here, without regard
to case as Windows does. Root only. See e2e.py for how to run them."""

import os
import subprocess
import unittest

import e2e
from e2e import KorvenTest, MountedFileSystem, OnFileSystem, posix_only, wav_bytes

VFAT_MODULES = ["fs/fat/fat.ko", "fs/fat/vfat.ko", "fs/nls/nls_cp437.ko", "fs/nls/nls_iso8859-1.ko"]
# Set in the user-mode kernel's run of this module.
INSIDE = "KORVEN_SHORT_NAMES_INSIDE"


def on_vfat(path):
    kind = subprocess.run(["stat", "-f", "-c", "%T", path], stdout=subprocess.PIPE, text=True).stdout.strip()
    return kind in ("msdos", "vfat")


class AliasShape:
    """The shape: a long name whose alias is the MEL name of another entry.
    `give_alias` gives recording-session.mel the alias RECORD~1.MEL where
    the file system doesn't make it itself."""

    def give_alias(self):
        pass

    def test_a_mel_name_that_is_another_files_alias_is_left_alone(self):
        for args in (["*.wav"], ["*.wav", "-R"]):
            with self.subTest(args=args):
                for name in os.listdir(self.dir):
                    os.unlink(self.path(name))
                other = e2e.MEL_HEADER + b"another recording"
                self.write("recording-session.mel", other)
                self.give_alias()
                self.write("RECORD~1.wav", wav_bytes(4, b"take"))
                # The file system resolves the alias: the shape is real.
                self.assertEqual(self.read("RECORD~1.MEL"), other)
                wav = [name for name in self.files() if name != "recording-session.mel"][0]
                mel = wav[:-len(".wav")] + ".mel"
                out, status = self.run_korven(*args)
                self.assertEqual(out, self.lines("Converting %s ..to.. %s" % (wav, mel),
                                                 "mel %s is another file's name" % mel))
                self.assertEqual(status, 0)
                self.assertEqual(self.files(), sorted([wav, "recording-session.mel"]))
                self.assertEqual(self.read("recording-session.mel"), other)
                self.assertEqual(self.read(wav), wav_bytes(4, b"take"))


@posix_only("vfat's aliases are asked of the kernel's vfat")
class ShortNamesTest(AliasShape, KorvenTest):
    def setUp(self):
        super().setUp()
        self.fs = None
        if not on_vfat(self.dir):
            self.fs = MountedFileSystem("vfat")
            if not self.fs.mounted:
                self.fs.unmount()
                self.skipTest(self.fs.reason + "; the user-mode kernel's run tries vfat there")
            self.dir = self.fs.path

    def tearDown(self):
        if self.fs:
            self.fs.unmount()
        super().tearDown()


@posix_only("NTFS is mounted through lowntfs-3g on Linux")
class NtfsDosNamesTest(AliasShape, OnFileSystem, KorvenTest):
    KIND = "ntfs-nocase"

    def setUp(self):
        if os.environ.get(INSIDE):
            self.skipTest("this is the user-mode kernel's run, for vfat")
        super().setUp()

    def give_alias(self):
        os.setxattr(self.path("recording-session.mel"), "system.ntfs_dos_name", b"RECORD~1.MEL")


@posix_only("the user-mode kernel is Linux's")
class InUserModeKernel(unittest.TestCase):
    def test_short_names_on_the_user_mode_kernels_vfat(self):
        if os.environ.get(INSIDE):
            self.skipTest("this is the user-mode kernel's run")
        probe = MountedFileSystem("vfat")
        mounted = probe.mounted
        probe.unmount()
        if mounted:
            self.skipTest("this machine's kernel mounts vfat: ShortNamesTest ran on it")
        log = e2e.run_in_user_mode_kernel(self, __file__, ["ShortNamesTest"], VFAT_MODULES, "mkfs.vfat", "vfat",
                                          INSIDE)
        self.assertIn("Ran 1 test", log)

if __name__ == "__main__":
    e2e.main()
