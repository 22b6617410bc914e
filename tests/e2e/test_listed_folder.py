#!/usr/bin/env python3
"""End-to-end tests: every file korven reads, writes or deletes is one in the
folder it listed, whatever happens to that folder's name, or to the names in
it, while the batch runs. See e2e.py for how to run them."""

import os
import shutil
import tempfile

import e2e
from e2e import HeldBatch, KorvenTest, MountedFileSystem, posix_only, wav_bytes


def snapshot(folder):
    """Every file under `folder`, with its bytes, and every link with its target."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            key = os.path.relpath(path, folder)
            if os.path.islink(path):
                found[key] = ("link", os.readlink(path))
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    found[key] = ("file", f.read())
    return found


@posix_only("a folder is swapped for a link under the running batch")
class SwappedFolderTest(HeldBatch, KorvenTest):
    def test_a_folder_swapped_mid_batch_changes_nothing_outside_it(self):
        for place in ["the same file system", "another file system"]:
            with self.subTest(studio=place):
                self.check_swap(place)

    def check_swap(self, place):
        base = tempfile.mkdtemp(dir=self.dir)
        studio = os.path.join(base, "studio")
        if place == "another file system":
            fs = MountedFileSystem("tmpfs")
            self.addCleanup(fs.unmount)
            if fs.reason:
                self.skipTest(fs.reason)
            studio = fs.path
            os.symlink(studio, os.path.join(base, "studio"))
        else:
            os.mkdir(studio)
        inbox = os.path.join(base, "pub", "inbox")
        os.makedirs(inbox)
        for folder, data in [(studio, b"studio's"), (inbox, b"inbox's")]:
            with open(os.path.join(folder, "song.wav"), "wb") as f:
                f.write(wav_bytes(len(data), data))
            with open(os.path.join(folder, "lockfile"), "wb") as f:
                f.write(b"lock of " + data)
        with open(os.path.join(studio, "song.mel"), "wb") as f:
            f.write(b"the studio's own MEL")
        self.write_fillers(inbox, "a")
        before = snapshot(studio)

        proc, out = self.start_held(["pub/inbox/*", "-R"], cwd=base)
        # Held among the fillers: song.wav and lockfile were listed, not yet read.
        os.rename(inbox, inbox + ".old")
        os.symlink(os.path.join("..", "studio"), inbox)
        lines, status = self.finish_held(proc, out)

        self.assertEqual(status, 0)
        self.assertEqual(snapshot(studio), before, "a file outside the listed folder changed")
        old = os.path.join(base, "pub", "inbox.old")
        left = sorted(os.listdir(old))
        self.assertEqual([n for n in left if not n.startswith("a")], ["lockfile", "lockfile.mel", "song.mel"])
        self.assertFalse([n for n in left if n.startswith(".korven-")], "a temporary file was left")
        with open(os.path.join(old, "song.mel"), "rb") as f:
            self.assertEqual(f.read(), e2e.MEL_HEADER + b"inbox's")
        self.assertIn(self.lines("pub/inbox/song.wav ..converted to.. pub/inbox/song.mel Date lenght: 7"), lines)
        shutil.rmtree(base)


@posix_only("links and devices of a POSIX system")
class WhatTheCheckOpensTest(HeldBatch, KorvenTest):
    def test_a_device_put_in_a_converted_wavs_place_is_never_opened(self):
        if not shutil.which("strace"):
            self.skipTest("strace not found (Debian: strace)")
        self.write("a.wav", wav_bytes(1, b"a"))
        self.write_fillers(self.dir, "f")
        log = os.path.join(self.dir, "..", os.path.basename(self.dir) + ".trace")
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        prefix = ["strace", "-f", "-y", "-qq", "-o", log, "-e", "trace=open,openat"]
        proc, out = self.start_held(["*.wav", "-R"], prefix=prefix, env=env)
        # a.wav waits in its group for the flush; a device takes its place.
        os.remove(self.path("a.wav"))
        os.symlink("/dev/ptmx", self.path("a.wav"))
        lines, status = self.finish_held(proc, out)
        self.assertEqual(status, 0)
        self.assertIn(self.lines("Keeping a.wav: it changed after it was converted"), lines)
        with open(log) as f:
            # A descriptor that only names the device (O_PATH) doesn't open it.
            opened = [line for line in f if "ptmx" in line and "O_PATH" not in line]
        self.assertEqual(opened, [], "the device was opened")
        self.assertTrue(os.path.islink(self.path("a.wav")))

    def test_files_of_the_kernel_are_refused_without_waiting(self):
        # /proc/kmsg is a "regular" file of size 0 whose read waits for the
        # kernel's next message (root may open it); environ is what korven's
        # own environment holds.
        links = {"kmsg.wav": "/proc/kmsg", "environ.wav": "/proc/self/environ",
                 "sys.wav": "/sys/kernel/mm/transparent_hugepage/enabled", "mem.wav": "/proc/self/mem"}
        for name, target in links.items():
            os.symlink(target, self.path(name))
        self.write("z.wav", wav_bytes(1, b"z"))
        out, status = self.run_korven("*.wav", "-R", timeout=e2e.HANG)
        expected = []
        for name in sorted(links):
            expected += ["Converting %s ..to.. %s" % (name, name[:-4] + ".mel"), "mel %s cannot be open" % name]
        self.assertEqual(out, self.lines(*expected, *self.converted_lines("z.wav", "z.mel", 1)))
        self.assertEqual(status, 0)
        self.assertEqual(self.files(), sorted(list(links) + ["z.mel"]))


if __name__ == "__main__":
    e2e.main()
