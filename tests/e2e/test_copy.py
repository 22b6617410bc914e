#!/usr/bin/env python3
"""End-to-end tests of copying the sample bytes, on each kind of file system
korven copies differently on: the folder of the temporary files, tmpfs, and
ext4, xfs and btrfs on loop images. Mounting needs root: without it only the
temporary folder's file system is tested, and the others skip with the
reason. See e2e.py for how to run them."""

import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import e2e
from e2e import MIB, KorvenTest, LongConversion, MountedFileSystem, posix_only, run_quietly, wav_bytes


def sample_data(n):
    return os.urandom(n)


class CopyCases(LongConversion):
    """What every file system must give. KIND names the file system, None
    for the one of the temporary folder."""
    KIND = None

    @classmethod
    def setUpClass(cls):
        cls.fs = MountedFileSystem(cls.KIND) if cls.KIND else None
        if cls.fs and cls.fs.reason:
            reason = cls.fs.reason
            cls.fs.unmount()
            raise unittest.SkipTest(reason)

    @classmethod
    def tearDownClass(cls):
        if cls.fs:
            cls.fs.unmount()

    def setUp(self):
        super().setUp()
        if self.fs:
            self._folder.cleanup()
            self.dir = tempfile.mkdtemp(dir=self.fs.path)
            self.addCleanup(shutil.rmtree, self.dir, True)

    def test_declared_sizes_against_the_bytes_there_are(self):
        cases = [  # name, data size, sample bytes present, bytes copied
            ("odd.wav", 20 * MIB + 12345, 20 * MIB + 12345, 20 * MIB + 12345),
            ("shorter.wav", 3 * MIB + 1, 5 * MIB, 3 * MIB + 1),
            ("stream.wav", 0xFFFFFFFF, 7 * MIB + 3, 7 * MIB + 3),
            ("truncated.wav", 9 * MIB, 4 * MIB + 5, 4 * MIB + 5),
        ]
        data = {}
        for name, size, present, _ in cases:
            data[name] = sample_data(present)
            self.write(name, wav_bytes(size, data[name]))
        out, status = self.run_korven("*.wav")
        expected = []
        for name, _, _, copied in cases:
            expected += self.converted_lines(name, name[:-4] + ".mel", copied)
            self.assert_mel(name[:-4] + ".mel", data[name][:copied])
        self.assertEqual(out, self.lines(*expected))
        self.assertEqual(status, 0)

    @posix_only("system calls are refused with a seccomp filter")
    def test_a_refused_kernel_copy_leaves_the_bytes_to_the_loop(self):
        deny = e2e.helper("deny_syscall")
        if not deny:
            self.skipTest("the deny_syscall helper was not built")
        data = sample_data(3 * MIB + 7)
        self.write("take.wav", wav_bytes(0xFFFFFFFF, data))
        # EAGAIN: a file system that honours O_NONBLOCK, and keeps refusing.
        for error in ["EINVAL", "ENOSYS", "EXDEV", "EOPNOTSUPP", "EAGAIN"]:
            with self.subTest(error=error):
                proc = subprocess.run([deny, "splice", error, e2e.KORVEN, "take.wav"], cwd=self.dir,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      timeout=e2e.HANG)
                self.assertEqual((proc.stdout, proc.stderr, proc.returncode),
                                 (self.lines(*self.converted_lines("take.wav", "take.mel", len(data))), b"", 0))
                self.assert_mel("take.mel", data)
                os.remove(self.path("take.mel"))
        # Any other error is the WAV file's.
        proc = subprocess.run([deny, "splice", "EIO", e2e.KORVEN, "take.wav"], cwd=self.dir,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=e2e.HANG)
        self.assertEqual((proc.stdout, proc.stderr, proc.returncode),
                         (self.lines("Converting take.wav ..to.. take.mel", "mel take.wav cannot be read"), b"", 0))
        self.assertEqual(self.files(), ["take.wav"])

    @posix_only("a file-size limit is set with setrlimit")
    def test_a_file_size_limit_fails_that_conversion_only(self):
        # In the middle of what the kernel copies.
        self.assert_file_size_limit_fails_one_conversion(MIB + 4097, sample_data(3 * MIB))

    def test_a_full_file_system_fails_that_conversion_only(self):
        if not self.fs or self.fs.kind == "overlay":
            # An overlay's upper layer is a folder of the temporary folder's.
            self.skipTest("the temporary folder's file system is not filled up")
        data = sample_data(8 * MIB)
        self.write("big.wav", wav_bytes(len(data), data))
        self.write("big.mel", b"old mel")
        self.write("small.wav", wav_bytes(3, b"sml"))
        self.fill_leaving(2 * MIB)
        out, status = self.run_korven("*.wav", "-R")
        self.assertEqual(out, self.lines("Converting big.wav ..to.. big.mel", "mel big.mel cannot be written",
                                         *self.converted_lines("small.wav", "small.mel", 3)))
        self.assertEqual(status, 0)
        self.assertEqual(self.files(), ["big.mel", "big.wav", "fill", "small.mel"])
        self.assertEqual(self.read("big.mel"), b"old mel")
        self.assertEqual(self.read("big.wav"), wav_bytes(len(data), data))

    def fill_leaving(self, free):
        """Takes all the file system's space but about `free` bytes, in files
        under fill/: `free` bytes kept aside first, then a large file and
        smaller ones down to 64 KiB, then the bytes kept aside given back."""
        fill = self.path("fill")
        os.mkdir(fill)
        aside = os.path.join(fill, "aside")
        with open(aside, "wb") as f:
            os.posix_fallocate(f.fileno(), 0, free)
        size, count = 1 << 30, 0
        while size >= 64 << 10:
            path = os.path.join(fill, "%d" % count)
            count += 1
            try:
                with open(path, "wb") as f:
                    os.posix_fallocate(f.fileno(), 0, size)
            except OSError:
                if os.path.exists(path):
                    os.remove(path)
                size //= 2
        os.remove(aside)
        # What a file system gives back may wait for its next commit.
        os.sync()

    @posix_only("POSIX signals")
    def test_an_interrupt_removes_the_temporary_file(self):
        self.write_long_wav(0xFFFFFFFF)
        self.write("long.mel", b"old mel")
        proc, before = self.start_long_conversion()
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=e2e.HANG)
        self.assertEqual((out, err, proc.returncode), (b"", b"", -signal.SIGTERM))
        self.assertEqual(self.files(), ["long.mel", "long.wav"])
        self.assertEqual(self.read("long.mel"), b"old mel")

    @posix_only("POSIX signals")
    def test_a_kill_mid_conversion_leaves_no_file_behind_where_the_file_system_makes_unnamed_ones(self):
        # SIGKILL can't be caught: what it leaves is what was on disk. A MEL
        # file with no name yet goes with the process; a temporary one, on
        # a file system that makes no unnamed files (vfat, FUSE), stays.
        self.write_long_wav(0xFFFFFFFF)
        self.write("long.mel", b"old mel")
        try:
            os.close(os.open(self.dir, os.O_TMPFILE | os.O_WRONLY, 0o600))
            unnamed = True
        except OSError:
            unnamed = False
        proc, _ = self.start_long_conversion()
        proc.kill()
        proc.communicate(timeout=e2e.HANG)
        self.assertEqual(proc.returncode, -signal.SIGKILL)
        left = self.files()
        temporary = [n for n in left if n.startswith(".korven-")]
        self.assertEqual(len(temporary), 0 if unnamed else 1, left)
        self.assertEqual([n for n in left if n not in temporary], ["long.mel", "long.wav"])
        self.assertEqual(self.read("long.mel"), b"old mel")

    def test_the_loop_alone_and_after_the_kernel_stopped_part_way(self):
        # A system call can't be made to refuse on demand: the unit tests
        # bound the copy inside the kernel and check the loop that follows.
        if e2e.WINDOWS:
            self.skipTest("the Windows build has no copy inside the system")
        unit_tests = e2e.helper("korven_unit_tests")
        if not unit_tests:
            self.skipTest("no korven_unit_tests beside the test helpers")
        proc = subprocess.run([unit_tests, "--gtest_filter=*BoundedCopyTest*:*PartWay*:Table/CopyTest*",
                               "--gtest_brief=1"], env=dict(os.environ, TMPDIR=self.dir),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        self.assertEqual(proc.returncode, 0, proc.stdout.decode(errors="replace")[-3000:])
        self.assertIn(b"PASSED", proc.stdout)


class TemporaryFolder(CopyCases, KorvenTest):
    KIND = None


class Tmpfs(CopyCases, KorvenTest):
    KIND = "tmpfs"


class Ext4(CopyCases, KorvenTest):
    KIND = "ext4"


class Xfs(CopyCases, KorvenTest):
    KIND = "xfs"


class Btrfs(CopyCases, KorvenTest):
    KIND = "btrfs"


class Overlay(CopyCases, KorvenTest):
    KIND = "overlay"


@posix_only("a device that ends too soon is a loop device")
class ReadErrorTest(KorvenTest):
    def test_a_read_error_part_way_keeps_the_wav_and_the_old_mel(self):
        # ext4 without a journal in one block group keeps its metadata at
        # the start; cutting the loop device short after the WAV's first
        # blocks makes reading the rest of them fail with EIO. The WAV is
        # reached through a link from the temporary folder, where the MEL
        # is written: a write to the cut device can't fail first.
        fs = MountedFileSystem("ext4", 48 * MIB, ["-O", "^has_journal", "-b", "4096"])
        self.addCleanup(fs.unmount)
        if fs.reason:
            self.skipTest(fs.reason)
        folder = os.path.join(fs.path, "rec")
        os.mkdir(folder)
        self.write("bad.mel", b"old mel")
        data = sample_data(8 * MIB)
        recording = os.path.join(folder, "bad.wav")
        content = wav_bytes(len(data), data)
        with open(recording, "wb") as f:
            # Its blocks in one run: a write-back in pieces, on a busy
            # machine, could otherwise place its end before the cut.
            os.posix_fallocate(f.fileno(), 0, len(content))
            f.write(content)
        os.symlink(recording, self.path("bad.wav"))
        # The device ends where the WAV's bytes from 2 MiB on begin: past
        # the first read, inside the WAV.
        read_first = 2 * MIB
        extents = self.extents(recording)
        cut = min(physical + max(0, read_first - logical) for logical, physical, length in extents
                  if logical + length > read_first)
        self.assertTrue(all(physical + min(length, read_first - logical) <= cut
                            for logical, physical, length in extents if logical < read_first), extents)
        # Nothing of the WAV may be left in the page cache: mount it again.
        for command in [["umount", fs.path], ["mount", "-o", "loop", fs.image, fs.path]]:
            reason = run_quietly(*command)
            if reason:
                fs.mounted = False
                self.skipTest("can't mount the image again: " + reason)
        device = fs.device()
        with open(fs.image, "r+b") as f:
            f.truncate(cut)
        reason = run_quietly("losetup", "-c", device)
        if reason:
            self.skipTest("can't shorten the loop device: " + reason)
        # The premise, before korven is blamed: a loop device that still has
        # its old size reads zeros past its image's new end, and no error.
        def size():
            with open("/sys/class/block/%s/size" % os.path.basename(device)) as f:
                return int(f.read()) * 512
        if size() != cut:
            run_quietly("losetup", "-c", device)  # asked once more before the test fails
        self.assertEqual(size(), cut, "%s still has its old size after losetup -c" % device)
        out, status = self.run_korven("*.wav", "-R")
        self.assertEqual(out, self.lines("Converting bad.wav ..to.. bad.mel", "mel bad.wav cannot be read"))
        self.assertEqual(status, 0)
        self.assertEqual(self.files(), ["bad.mel", "bad.wav"])
        self.assertEqual(sorted(os.listdir(folder)), ["bad.wav"])
        self.assertEqual(self.read("bad.mel"), b"old mel")

    def extents(self, path):
        """The file's extents on its device: (logical, physical, length) in bytes."""
        os.sync()
        out = subprocess.run(["filefrag", "-e", "-b1", path], check=True, stdout=subprocess.PIPE,
                             text=True).stdout
        extents = []
        for line in out.splitlines():
            # ext: logical start.. end: physical start.. end: length: ...
            fields = line.replace(":", " ").replace("..", " ").split()
            if len(fields) >= 6 and fields[0].isdigit():
                extents.append((int(fields[1]), int(fields[3]), int(fields[5])))
        self.assertTrue(extents, "no extent in filefrag's output:\n" + out)
        return extents


if __name__ == "__main__":
    e2e.main()
