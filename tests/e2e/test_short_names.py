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
import shlex
import subprocess
import tempfile
import unittest

import e2e
from e2e import KorvenTest, MountedFileSystem, OnFileSystem, posix_only, wav_bytes

HERE = os.path.dirname(os.path.abspath(__file__))
UML = "/usr/bin/linux.uml"
UML_MODULES = "/usr/lib/uml/modules"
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
        if os.geteuid() != 0:
            self.skipTest("the user-mode kernel's devices need root")
        if os.environ.get("KORVEN_SANITIZED"):
            self.skipTest("a sanitizer build: AddressSanitizer's shadow memory clashes with where the "
                          "user-mode kernel maps programs, so korven can't start there; the plain build runs it")
        versions = os.listdir(UML_MODULES) if os.path.isdir(UML_MODULES) else []
        if not os.access(UML, os.X_OK) or not any(
                os.path.exists(os.path.join(UML_MODULES, v, "kernel", VFAT_MODULES[1])) for v in versions):
            self.skipTest("no user-mode kernel with vfat (Debian: user-mode-linux, kmod)")
        with tempfile.TemporaryDirectory(prefix="korven-uml-") as job:
            os.mkdir(os.path.join(job, "mnt"))
            disk = os.path.join(job, "disk.img")
            with open(disk, "wb") as f:
                f.truncate(64 << 20)
            test = [os.path.realpath("/usr/bin/python3"), os.path.abspath(__file__), "--korven", e2e.KORVEN,
                    "ShortNamesTest"]
            settings = {"MODULES": " ".join(VFAT_MODULES), "MKFS": "mkfs.vfat", "FSTYPE": "vfat", "TESTS": "1",
                        "TEST_1": "%s=1 %s" % (INSIDE, " ".join(shlex.quote(a) for a in test))}
            with open(os.path.join(job, "job.sh"), "w") as f:
                f.writelines("%s=%s\n" % (key, shlex.quote(value)) for key, value in settings.items())
            memory = "/dev/shm" if os.access("/dev/shm", os.W_OK) else job
            command = [UML, "mem=256M", "root=/dev/root", "rootfstype=hostfs", "rootflags=/", "rw",
                       "init=" + os.path.join(HERE, "..", "powercut", "guest_e2e.sh"), "powercut_job=" + job,
                       "umid=korven-short-names-%d" % os.getpid(), "uml_dir=" + os.path.join(job, "uml"),
                       "con=null", "con0=fd:0,fd:1", "ubdb=" + disk]

            def text(name):
                try:
                    with open(os.path.join(job, name)) as f:
                        return f.read()
                except FileNotFoundError:
                    return ""

            def boot(extra_env):
                with open(os.path.join(job, "console.log"), "w") as console:
                    subprocess.run(command, stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT,
                                   env=dict(os.environ, TMPDIR=memory, **extra_env), timeout=e2e.HANG,
                                   start_new_session=True)
                return text("console.log")
            console = boot({})
            fit = e2e.helper("libxstate_fit.so") if not e2e.WINDOWS else None
            if "ptrace set fp regs failed" in console and fit:
                # Its buffer for a process's registers is smaller than this
                # processor's state (AMX): the power-cut test's shim gives
                # it the whole state, as that test boots it.
                console = boot({"LD_PRELOAD": fit})
            if "ptrace set fp regs failed" in console:
                self.skipTest("this user-mode kernel can't run processes on this processor, "
                              "and the xstate_fit helper isn't built or didn't help")
            self.assertEqual(text("status").strip(), "ok", text("guest.log") + console[-2000:])
            log = text("test-1.log")
            self.assertEqual(text("test-1.rc").strip(), "0", log)
            self.assertIn("Ran 1 test", log)
            self.assertNotIn("skipped", log)


if __name__ == "__main__":
    e2e.main()
