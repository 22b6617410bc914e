#!/usr/bin/env python3
"""End-to-end tests of replacing an old MEL file on a Windows volume whose
file system doesn't journal its folders (FAT): the old file's clusters stay
its own until the new file and the folder are on stable storage. See e2e.py
for how to run them.

wine names a drive's file system by what the device behind it holds: a
drive letter whose dosdevices entry "K:" is a folder and "K::" an image
made by mkfs.vfat is FAT32 to a Windows program, its files those of the
folder; the test makes a wine prefix of its own for it. korven is held in its flush of the folder (the Linux helper
hold_splice, which holds the fsync that wine makes of it), where the test
looks at what became of the old file."""

import os
import shutil
import subprocess
import tempfile

import e2e
from e2e import HeldFlush, KorvenTest, wav_bytes, windows_only


def identity_of(path):
    st = os.stat(path)
    return (st.st_dev, st.st_ino)


def open_anywhere(identity):
    """Whether any process holds the file of (device, inode) `identity`
    open: under wine the server holds what a Windows program opened."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        folder = "/proc/%s/fd" % pid
        try:
            descriptors = os.listdir(folder)
        except OSError:
            continue
        for fd in descriptors:
            try:
                if identity_of(os.path.join(folder, fd)) == identity:
                    return True
            except OSError:
                pass
    return False


class FatVolumeTest(HeldFlush, KorvenTest):
    def fat_drive(self):
        """A wine prefix of the test's own with a drive K: whose files are
        those of a new folder and whose file system wine names FAT32: wine
        learns a drive's device when its session starts, so the prefix's
        server is started once the drive is there. Returns the environment
        that runs programs there and the folder."""
        # An ordinary user's PATH may leave out the system's own programs.
        search = os.environ.get("PATH", "") + os.pathsep + "/usr/sbin" + os.pathsep + "/sbin"
        mkfs = shutil.which("mkfs.vfat", path=search)
        if not mkfs:
            self.skipTest("mkfs.vfat not found (Debian: dosfstools)")
        if not shutil.which("wineserver"):
            self.skipTest("wineserver not found (Debian: wine)")
        folder = self.path("fat-drive")
        os.mkdir(folder)
        image = self.path("fat.img")
        with open(image, "wb") as f:
            f.truncate(64 << 20)
        made = subprocess.run([mkfs, "-F", "32", image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if made.returncode != 0:
            self.skipTest("mkfs.vfat failed: %s" % made.stdout.decode(errors="replace"))
        prefix = tempfile.mkdtemp(prefix="korven-wine-")
        self.addCleanup(shutil.rmtree, prefix, True)
        env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")

        def quietly(*command):
            subprocess.run(list(command), env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=e2e.HANG)
        quietly(*e2e.EMULATOR, "cmd", "/c", "exit")  # makes the prefix
        quietly("wineserver", "-k")
        quietly("wineserver", "-w")
        devices = os.path.join(prefix, "dosdevices")
        if not os.path.isdir(devices):
            self.skipTest("wine made no prefix at %s" % prefix)
        os.symlink(folder, os.path.join(devices, "k:"))
        os.symlink(image, os.path.join(devices, "k::"))
        # One server for the test, kept up, as for the whole suite.
        quietly("wineserver", "-p")
        self.addCleanup(quietly, "wineserver", "-k")
        quietly(*e2e.EMULATOR, "cmd", "/c", "exit")
        return env, folder

    @windows_only("a FAT volume, as wine names a drive's file system")
    def test_an_old_mel_outlives_the_flush_of_the_new_one_and_the_folder(self):
        # The old MEL file was freed by the rename that replaced it, before
        # the new file and the folder were flushed: on FAT its clusters may
        # then be written over while the disk still names them song.mel.
        env, folder = self.fat_drive()
        with open(os.path.join(folder, "song.wav"), "wb") as f:
            f.write(wav_bytes(3, b"new"))
        with open(os.path.join(folder, "song.mel"), "wb") as f:
            f.write(b"old mel")
        old = identity_of(os.path.join(folder, "song.mel"))
        proc = self.start_held_flush(os.path.basename(folder), ["K:\\*.wav"], env=env)
        # The new file is in place, and the old one still there: under a
        # temporary name, or held open.
        self.assert_mel(os.path.join(folder, "song.mel"), b"new")
        aside = [name for name in os.listdir(folder)
                 if name.startswith(".korven-") and identity_of(os.path.join(folder, name)) == old]
        self.assertTrue(aside or open_anywhere(old), "the old MEL file was gone before the folder's flush")
        for name in aside:
            self.assertEqual(self.read(os.path.join(folder, name)), b"old mel")
        out, status = self.finish_held_flush(proc)
        shown = "K:\\"
        self.assertEqual(out, self.lines(*self.converted_lines(shown + "song.wav", shown + "song.mel", 3)))
        self.assertEqual(status, 0)
        # Once both are flushed, it goes.
        self.assertEqual(sorted(os.listdir(folder)), ["song.mel", "song.wav"])
        self.assert_mel(os.path.join(folder, "song.mel"), b"new")


if __name__ == "__main__":
    e2e.main()
