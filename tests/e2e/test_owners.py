#!/usr/bin/env python3
"""End-to-end tests, run as root with the user nobody: a MEL file shows no one
more than its WAV file did and belongs to the WAV file's owner, and another
user's link can't lead korven to a file that user could not read. See e2e.py
for how to run them."""

import grp
import os
import pwd
import shutil
import stat
import subprocess

import e2e
from e2e import KorvenTest, posix_only, wav_bytes


@posix_only("owners and permission bits of POSIX files")
class OwnerTest(KorvenTest):
    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("giving a file another user's owner needs root")
        try:
            self.nobody = pwd.getpwnam("nobody")
        except KeyError:
            self.skipTest("no user nobody on this system")
        os.chmod(self.dir, 0o755)  # so that nobody can reach its folders

    def as_nobody(self, path, mode=None):
        os.lchown(path, self.nobody.pw_uid, self.nobody.pw_gid)
        if mode is not None:
            os.chmod(path, mode)

    def folder(self, name, mode):
        os.mkdir(self.path(name))
        os.chmod(self.path(name), mode)
        return self.path(name)

    def nobodys_process(self):
        """What runs a process as nobody, with nobody's group alone."""
        return dict(user=self.nobody.pw_uid, group=self.nobody.pw_gid, extra_groups=[])

    def korven(self, *args, as_nobody=False):
        proc = subprocess.run([e2e.KORVEN] + list(args), cwd=self.dir, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=e2e.HANG,
                              preexec_fn=lambda: os.umask(0o022), **(self.nobodys_process() if as_nobody else {}))
        self.assertEqual(proc.stderr, b"")
        return proc.stdout, proc.returncode

    def readable_by_nobody(self, path):
        return subprocess.run(["cat", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              **self.nobodys_process()).returncode == 0

    def test_a_mel_is_never_wider_than_its_wav(self):
        for wav_mode, mel_mode in [(0o600, 0o600), (0o640, 0o640), (0o644, 0o644), (0o400, 0o400),
                                   (0o666, 0o644)]:
            with self.subTest(wav=oct(wav_mode)):
                self.write("take.wav", wav_bytes(4, b"take"))
                os.chmod(self.path("take.wav"), wav_mode)
                out, status = self.korven("take.wav")
                self.assertEqual(out, self.lines(*self.converted_lines("take.wav", "take.mel", 4)))
                self.assertEqual(stat.S_IMODE(os.stat(self.path("take.mel")).st_mode), mel_mode)
                if not wav_mode & 0o004:
                    self.assertFalse(self.readable_by_nobody(self.path("take.mel")))
                os.remove(self.path("take.mel"))

    def test_another_users_private_recording_stays_theirs(self):
        # root's -R over nobody's 0600 file in a sticky folder that anyone may write.
        shared = self.folder("shared", 0o1777)
        diary = os.path.join(shared, "diary.wav")
        with open(diary, "wb") as f:
            f.write(wav_bytes(5, b"diary"))
        self.as_nobody(diary, 0o600)
        out, status = self.korven("shared/*.wav", "-R")
        self.assertEqual(out, self.lines(*self.converted_lines("shared/diary.wav", "shared/diary.mel", 5)))
        self.assertEqual(sorted(os.listdir(shared)), ["diary.mel"])
        st = os.stat(os.path.join(shared, "diary.mel"))
        self.assertEqual((st.st_uid, st.st_gid), (self.nobody.pw_uid, self.nobody.pw_gid))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        self.assertTrue(self.readable_by_nobody(os.path.join(shared, "diary.mel")))

    def test_a_mel_shows_no_group_what_the_wav_did_not(self):
        # A set-group-ID folder gives a new file its own group; a user not in
        # the WAV file's group can't give the MEL file that group.
        try:
            import grp
            audio = grp.getgrnam("audio").gr_gid
        except KeyError:
            self.skipTest("no group audio on this system")
        shared = self.folder("shared", 0o777)
        os.chown(shared, 0, audio)
        os.chmod(shared, 0o2777)
        cases = [  # the WAV's owner and group, who runs korven, the MEL's owner, group and mode
            ("root", (0, 0), False, (0, 0, 0o640)),
            ("nobody, audio", (self.nobody.pw_uid, audio), True, (self.nobody.pw_uid, audio, 0o640)),
            ("nobody, root's group", (self.nobody.pw_uid, 0), True, (self.nobody.pw_uid, audio, 0o600)),
        ]
        for label, (uid, gid), by_nobody, (mel_uid, mel_gid, mel_mode) in cases:
            with self.subTest(wav=label):
                wav = os.path.join(shared, "take.wav")
                with open(wav, "wb") as f:
                    f.write(wav_bytes(4, b"take"))
                os.chown(wav, uid, gid)
                os.chmod(wav, 0o640)
                out, status = self.korven("shared/*.wav", as_nobody=by_nobody)
                self.assertEqual(out, self.lines(*self.converted_lines("shared/take.wav", "shared/take.mel", 4)))
                st = os.stat(os.path.join(shared, "take.mel"))
                self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (mel_uid, mel_gid, mel_mode))
                for name in os.listdir(shared):
                    os.remove(os.path.join(shared, name))

    def test_a_member_of_the_wavs_group_gives_the_mel_that_group(self):
        # Another user's recording, of a group the user running korven
        # belongs to but not as their own: the MEL file can't be given the
        # WAV file's owner, only its group, which then keeps its bits.
        if not shutil.which("useradd") or not shutil.which("groupadd"):
            self.skipTest("useradd and groupadd not found (Debian: passwd)")
        tag = "%d" % os.getpid()
        group, recorder, editor = "korven-g" + tag, "korven-r" + tag, "korven-e" + tag
        for command, undo in [(["groupadd", group], ["groupdel", group]),
                              (["useradd", "-M", "-N", "-g", "users", "-G", group, recorder], ["userdel", recorder]),
                              (["useradd", "-M", "-N", "-g", "users", "-G", group, editor], ["userdel", editor])]:
            failure = e2e.run_quietly(*command)
            if failure:
                self.skipTest("%s failed: %s" % (command[0], failure))
            self.addCleanup(e2e.run_quietly, *undo)
        gid = grp.getgrnam(group).gr_gid
        shared = self.folder("shared", 0o777)
        wav = os.path.join(shared, "take.wav")
        with open(wav, "wb") as f:
            f.write(wav_bytes(4, b"take"))
        os.chown(wav, pwd.getpwnam(recorder).pw_uid, gid)
        os.chmod(wav, 0o640)
        editor_id = pwd.getpwnam(editor)
        proc = subprocess.run([e2e.KORVEN, "shared/*.wav", "-R"], cwd=self.dir, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=e2e.HANG,
                              preexec_fn=lambda: os.umask(0o022), user=editor_id.pw_uid, group=editor_id.pw_gid,
                              extra_groups=[gid])
        self.assertEqual(proc.stderr, b"")
        self.assertEqual(proc.stdout, self.lines(*self.converted_lines("shared/take.wav", "shared/take.mel", 4),
                                                 "Keeping shared/take.wav: its MEL file could not be given its owner"))
        self.assertEqual(proc.returncode, 0)
        st = os.stat(os.path.join(shared, "take.mel"))
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (editor_id.pw_uid, gid, 0o640))
        self.assertEqual(sorted(os.listdir(shared)), ["take.mel", "take.wav"])
        # The recorder reads it through the group, as they read the WAV file.
        self.assertEqual(subprocess.run(["cat", os.path.join(shared, "take.mel")], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, user=recorder, group="users",
                                        extra_groups=[gid]).stdout, e2e.MEL_HEADER + b"take")

    def test_a_mel_that_cant_be_given_its_owner_keeps_the_wav(self):
        # nobody converts root's readable recording: the MEL file can only be nobody's.
        shared = self.folder("shared", 0o777)
        with open(os.path.join(shared, "song.wav"), "wb") as f:
            f.write(wav_bytes(4, b"song"))
        out, status = self.korven("shared/*.wav", "-R", as_nobody=True)
        self.assertEqual(out, self.lines(*self.converted_lines("shared/song.wav", "shared/song.mel", 4),
                                         "Keeping shared/song.wav: its MEL file could not be given its owner"))
        self.assertEqual(status, 0)
        self.assertEqual(sorted(os.listdir(shared)), ["song.mel", "song.wav"])
        self.assertEqual(os.stat(os.path.join(shared, "song.mel")).st_uid, self.nobody.pw_uid)

    def test_a_link_changed_between_the_look_and_the_open_brings_no_device_in(self):
        # nobody's link leads to nobody's file, which passes the rule; at
        # korven's open, nobody turns that file into a link to a device.
        shim = e2e.HELPERS and os.path.join(e2e.HELPERS, "libact_before_open.so")
        if not shim or not os.path.exists(shim):
            self.skipTest("the act_before_open helper is built only on Linux")
        with open(e2e.KORVEN, "rb") as f:
            if b"__asan_init" in f.read():
                self.skipTest("a sanitizer build must come first among the libraries loaded")
        theirs = self.folder("theirs", 0o755)
        target = os.path.join(theirs, "f")
        with open(target, "wb") as f:
            f.write(wav_bytes(5, b"audio"))
        os.symlink("/dev/zero", os.path.join(theirs, "to-device"))
        for path in [theirs, target, os.path.join(theirs, "to-device")]:
            self.as_nobody(path)
        shared = self.folder("shared", 0o777)
        os.symlink(target, os.path.join(shared, "evil.wav"))
        self.as_nobody(os.path.join(shared, "evil.wav"))
        log = os.path.join(self.dir, "devices.log")
        env = dict(os.environ, LD_PRELOAD=shim, ACT_NAME="evil.wav", ACT_FROM=os.path.join(theirs, "to-device"),
                   ACT_TO=target, ACT_LOG=log)
        proc = subprocess.run([e2e.KORVEN, "shared/*.wav"], cwd=self.dir, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=e2e.HANG, env=env)
        self.assertEqual(proc.stderr, b"")
        self.assertTrue(os.path.islink(target), "the change was never made")
        self.assertFalse(os.path.exists(log), "a device was opened")
        # What the link led to when korven looked is what it read.
        self.assertEqual(proc.stdout, self.lines(*self.converted_lines("shared/evil.wav", "shared/evil.mel", 5)))

    def test_without_the_kernels_proc_a_linked_wav_is_refused_and_no_device_opened(self):
        # The file a link leads to is opened through /proc/self/fd: where
        # /proc is missing, or a plain folder stands there (a chroot's),
        # the name is never opened again, for at that moment it may lead
        # to a device.
        shim = e2e.HELPERS and os.path.join(e2e.HELPERS, "libact_before_open.so")
        if not shim or not os.path.exists(shim):
            self.skipTest("the act_before_open helper is built only on Linux")
        if not shutil.which("unshare"):
            self.skipTest("unshare not found (Debian: util-linux)")
        with open(e2e.KORVEN, "rb") as f:
            if b"__asan_init" in f.read():
                self.skipTest("a sanitizer build needs /proc, and must come first among the libraries loaded")
        plain_proc = ("mount -t tmpfs none /proc && mkdir -p /proc/self/fd && "
                      "for i in $(seq 0 63); do ln -s /dev/zero /proc/self/fd/$i; done")
        for case, prepare in [("no /proc", "umount -l /proc"), ("a plain folder at /proc", plain_proc)]:
            with self.subTest(case=case):
                for name in ["theirs", "shared", "devices.log"]:
                    if os.path.isdir(self.path(name)):
                        shutil.rmtree(self.path(name))
                    elif os.path.exists(self.path(name)):
                        os.remove(self.path(name))
                theirs = self.folder("theirs", 0o755)
                target = os.path.join(theirs, "f")
                with open(target, "wb") as f:
                    f.write(wav_bytes(5, b"audio"))
                os.symlink("/dev/zero", os.path.join(theirs, "to-device"))
                shared = self.folder("shared", 0o777)
                os.symlink(target, os.path.join(shared, "evil.wav"))
                log = os.path.join(self.dir, "devices.log")
                script = '%s && exec env LD_PRELOAD="$0" ACT_NAME=evil.wav ACT_FROM="$1" ACT_TO="$2" ACT_LOG="$3" "$4" "shared/*.wav"' % prepare
                proc = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, shim,
                                       os.path.join(theirs, "to-device"), target, log, e2e.KORVEN],
                                      cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=e2e.HANG)
                self.assertEqual(proc.stderr, b"")
                self.assertTrue(os.path.islink(target), "the change was never made")
                self.assertFalse(os.path.exists(log), "a device was opened")
                self.assertEqual(proc.stdout, self.lines("Converting shared/evil.wav ..to.. shared/evil.mel",
                                                         "mel shared/evil.wav cannot be open"))
                self.assertEqual(os.listdir(shared), ["evil.wav"])

    def test_a_link_to_a_file_of_the_kernels_own_file_systems_is_not_opened(self):
        # Opening such a file may wait (a message queue, /proc/kmsg), have
        # effects of its own or show what the kernel keeps: a link to one,
        # even root's own to a file anyone may read, is no recording. Each
        # kind of file system the kernel here mounts, mounted apart, with a
        # file of its own (none that waits on its reader, should korven open
        # it after all), so that the kernel itself says what its kinds are.
        if os.geteuid() != 0:
            self.skipTest("mounting the kernel's file systems needs root")
        if not shutil.which("unshare"):
            self.skipTest("unshare not found (Debian: util-linux)")
        kinds = ["proc", "sysfs", "mqueue", "debugfs", "tracefs", "cgroup2", "bpf", "securityfs", "binfmt_misc",
                 "configfs", "pstore", "efivarfs"]
        # In a mount namespace of its own: each kind at a folder of the
        # test's, a regular file of it linked from <kind>.wav (a message
        # queue made for it where it holds none), then korven over them all.
        script = """set -e
for kind in %s; do
  mkdir -p "mnt/$kind"
  mount -t "$kind" none "mnt/$kind" 2>/dev/null || { rmdir "mnt/$kind"; continue; }
  [ "$kind" = mqueue ] && : > "mnt/$kind/queue"
  file=$(find "mnt/$kind" -maxdepth 3 -type f -perm -0400 ! -name '*pipe*' ! -name kmsg 2>/dev/null | head -n 1)
  [ -n "$file" ] && ln -s "$PWD/$file" "$kind.wav"
done
ls *.wav | sed 's/[.]wav$//' > linked
exec "$0" '*.wav'
""" % " ".join(kinds)
        proc = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, e2e.KORVEN],
                              cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=e2e.HANG)
        self.assertEqual(proc.stderr, b"")
        linked = self.read("linked").decode().split()
        for kind in ["proc", "sysfs"]:
            self.assertIn(kind, linked)  # mounted on every Linux
        expected = []
        for kind in linked:
            expected += ["Converting %s.wav ..to.. %s.mel" % (kind, kind), "mel %s.wav cannot be open" % kind]
        self.assertEqual(proc.stdout, self.lines(*expected))
        self.assertEqual(proc.returncode, 0)
        self.assertFalse([name for name in os.listdir(self.dir) if name.endswith(".mel")])

    def test_a_link_is_followed_only_when_its_owner_may_lead_there(self):
        private = self.folder("private", 0o700)
        with open(os.path.join(private, "secret"), "wb") as f:
            f.write(wav_bytes(6, b"secret"))
        os.chmod(os.path.join(private, "secret"), 0o600)
        theirs = os.path.join(self.dir, "theirs.wav")
        with open(theirs, "wb") as f:
            f.write(wav_bytes(6, b"theirs"))
        self.as_nobody(theirs, 0o644)
        shared = self.folder("shared", 0o777)
        links = [  # name, target, owned by nobody, converted
            ("a-note.wav", "../private/secret", True, False),
            ("b-env.wav", "/proc/self/environ", True, False),
            ("c-mine.wav", "../private/secret", False, True),  # root's own link to root's own file
            ("d-theirs.wav", "../theirs.wav", True, True),  # nobody's link to nobody's file
            ("e-mine.wav", "../theirs.wav", False, True),  # root's link to nobody's file
        ]
        expected = []
        for name, target, nobodys, converted in links:
            os.symlink(target, os.path.join(shared, name))
            if nobodys:
                self.as_nobody(os.path.join(shared, name))
            wav, mel = "shared/" + name, "shared/" + name[:-4] + ".mel"
            expected += (self.converted_lines(wav, mel, 6) if converted else
                         ["Converting %s ..to.. %s" % (wav, mel), "mel %s cannot be open" % wav])
        out, status = self.korven("shared/*.wav")
        self.assertEqual(out, self.lines(*expected))
        self.assertEqual(status, 0)
        self.assertEqual(sorted(n for n in os.listdir(shared) if n.endswith(".mel")),
                         ["c-mine.mel", "d-theirs.mel", "e-mine.mel"])



@posix_only("POSIX ACLs, set with setfacl")
class AclTest(KorvenTest):
    """The user who runs korven owns the WAV file, which is in the folder's
    group: nothing but its ACL makes the MEL file's permissions."""

    def setUp(self):
        super().setUp()
        for tool in ["setfacl", "getfacl"]:
            if not shutil.which(tool):
                self.skipTest("%s not found (Debian: acl)" % tool)
        self.deny = e2e.helper("deny_syscall")
        self.write("probe", b"")
        failure = e2e.run_quietly("setfacl", "-m", "user:nobody:r--", self.path("probe"))
        os.remove(self.path("probe"))
        if failure:
            self.skipTest("this file system keeps no ACL: " + failure)

    def acl(self, name):
        return subprocess.run(["getfacl", "-c", "-n", "-p", self.path(name)], check=True, stdout=subprocess.PIPE,
                              text=True).stdout

    def korven(self, *args, prefix=()):
        return self.run_korven(*args, prefix=prefix, preexec=lambda: os.umask(0o022))

    def test_a_mel_keeps_its_wavs_acl_with_its_named_entry_and_the_group_kept_out(self):
        for mode, prefix in [("unnamed", []), ("named", e2e.named_temporaries(self))]:
            with self.subTest(mode=mode):
                self.write("take.wav", wav_bytes(5, b"audio"))
                os.chmod(self.path("take.wav"), 0o640)
                subprocess.run(["setfacl", "-m", "user:nobody:r--,group::---", self.path("take.wav")], check=True)
                expected = self.acl("take.wav")
                self.assertIn("user:%d:r--" % pwd.getpwnam("nobody").pw_uid, expected)
                self.assertIn("group::---", expected)
                out, status = self.korven("take.wav", "-R", prefix=prefix)
                self.assertEqual(out, self.lines(*self.converted_lines("take.wav", "take.mel", 5)))
                self.assertEqual(status, 0)
                self.assertEqual(self.files(), ["take.mel"])
                self.assertEqual(self.acl("take.mel"), expected)
                os.remove(self.path("take.mel"))

    def test_an_acl_that_cant_be_given_or_taken_away_fails_the_conversion_and_keeps_the_wav(self):
        if not self.deny:
            self.skipTest("the deny_syscall helper is built only on Linux")
        cases = [  # what fails, the WAV's ACL, the folder's default ACL
            ("the WAV's ACL can't be set on the MEL", "fsetxattr", "user:nobody:r--,group::---", None),
            ("the ACL the folder's default gave the MEL can't be removed", "fremovexattr", None, "user:nobody:rw-"),
        ]
        for label, call, acl, default in cases:
            for mode, prefix in [("unnamed", []), ("named", e2e.named_temporaries(self))]:
                with self.subTest(case=label, mode=mode):
                    folder = self.path("rec")
                    shutil.rmtree(folder, ignore_errors=True)
                    os.mkdir(folder)
                    wav = os.path.join(folder, "take.wav")
                    with open(wav, "wb") as f:
                        f.write(wav_bytes(5, b"audio"))
                    os.chmod(wav, 0o640)
                    if acl:
                        subprocess.run(["setfacl", "-m", acl, wav], check=True)
                    if default:
                        subprocess.run(["setfacl", "-d", "-m", default, folder], check=True)
                    out, status = self.korven("rec/*.wav", "-R", prefix=prefix + [self.deny, call, "EIO"])
                    self.assertEqual(out, self.lines("Converting rec/take.wav ..to.. rec/take.mel",
                                                     "mel rec/take.mel cannot be create"))
                    self.assertEqual(status, 0)
                    self.assertEqual(self.files("rec"), ["take.wav"])


@posix_only("users, groups and ACLs of POSIX files")
class OtherUsersTest(KorvenTest, e2e.LongConversion):
    """A studio's shared folder: alice records, bob is in the group studio
    with the folder, carol is in no group of theirs."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("other users are made with useradd, which needs root")
        for tool, package in [("useradd", "passwd"), ("setfacl", "acl")]:
            if not shutil.which(tool):
                self.skipTest("%s not found (Debian: %s)" % (tool, package))
        tag = "%d" % os.getpid()
        self.studio = "korven-s" + tag
        names = {"alice": "korven-a" + tag, "bob": "korven-b" + tag, "carol": "korven-c" + tag}
        commands = [(["groupadd", self.studio], ["groupdel", self.studio])]
        for user, name in names.items():
            groups = ["-G", self.studio] if user == "bob" else []
            commands.append((["useradd", "-M", "-U"] + groups + [name], ["userdel", name]))
        for command, undo in commands:
            failure = e2e.run_quietly(*command)
            if failure:
                self.skipTest("%s failed: %s" % (command[0], failure))
            self.addCleanup(e2e.run_quietly, *undo)
        self.users = {user: pwd.getpwnam(name) for user, name in names.items()}
        self.studio_gid = grp.getgrnam(self.studio).gr_gid
        os.chmod(self.dir, 0o755)

    def as_user(self, user):
        """What runs a process as `user`, with their groups."""
        entry = self.users[user]
        extra = [self.studio_gid] if user == "bob" else []
        return dict(user=entry.pw_uid, group=entry.pw_gid, extra_groups=extra)

    def readable_by(self, user, path):
        return subprocess.run(["cat", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              **self.as_user(user)).returncode == 0

    def korven(self, *args, user=None, cwd=None, prefix=()):
        # LeakSanitizer can't work under ptrace (strace): a sanitizer build
        # leaves leaks to the other runs.
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        proc = subprocess.run(list(prefix) + [e2e.KORVEN] + list(args), cwd=cwd or self.dir,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=e2e.HANG, preexec_fn=lambda: os.umask(0o022),
                              env=env if prefix else None, **(self.as_user(user) if user else {}))
        self.assertEqual(proc.stderr, b"")
        return proc.stdout, proc.returncode

    def studio_folder(self):
        studio = self.path("studio")
        os.mkdir(studio)
        os.chown(studio, 0, self.studio_gid)
        os.chmod(studio, 0o2775)
        return studio

    def alices_wav(self, folder, name, mode=0o640, content=b"alice"):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(wav_bytes(len(content), content))
        os.chown(path, self.users["alice"].pw_uid, self.users["alice"].pw_gid)
        os.chmod(path, mode)
        return path

    def test_a_temporary_file_shows_the_folders_group_nothing(self):
        # bob opens each temporary file the moment it appears, and would
        # read whole MEL files through what he holds. Where the file system
        # makes files with no name, there is none to open at all.
        spinner = e2e.helper("open_as_created")
        if not spinner:
            self.skipTest("the open_as_created helper is built only on Linux")
        for mode, prefix in [("named", e2e.named_temporaries(self)), ("unnamed", [])]:
            with self.subTest(mode=mode):
                studio = self.path("studio")
                shutil.rmtree(studio, ignore_errors=True)
                studio = self.studio_folder()
                for i in range(300):
                    self.alices_wav(studio, "take%03d.wav" % i, content=b"private take %03d" % i)
                watcher = subprocess.Popen([spinner, studio], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                           **self.as_user("bob"))
                self.addCleanup(lambda: watcher.poll() is None and (watcher.kill(), watcher.wait()))
                self.assertEqual(watcher.stdout.readline(), b"watching\n")
                out, status = self.korven("studio/*.wav", "-R", prefix=prefix)
                self.assertEqual(status, 0)
                self.assertEqual(sorted(os.listdir(studio)), ["take%03d.mel" % i for i in range(300)])
                watcher.stdin.close()
                result = watcher.stdout.read()
                watcher.stdout.close()
                self.assertEqual(watcher.wait(timeout=e2e.HANG), 0)
                self.assertEqual(result, b"opened 0, read 0\n")

    def test_the_temporary_file_is_its_owners_alone_until_it_has_its_owner_and_mode(self):
        if not shutil.which("strace"):
            self.skipTest("strace not found (Debian: strace)")
        log = self.path("trace")
        for mode, prefix in [("named", e2e.named_temporaries(self)), ("unnamed", [])]:
            with self.subTest(mode=mode):
                studio = self.path("studio")
                shutil.rmtree(studio, ignore_errors=True)
                studio = self.studio_folder()
                self.alices_wav(studio, "take.wav")
                out, status = self.korven("studio/*.wav", prefix=["strace", "-qq", "-o", log, "-e",
                                                                  "trace=openat,fchown,fchmod,write,fsetxattr"] + prefix)
                self.assertEqual(status, 0)
                with open(log) as f:
                    calls = [line for line in f if "O_CREAT" in line or "O_TMPFILE" in line or
                             line.startswith(("fchown", "fchmod", "write(4", "write(5"))]
                created = [i for i, line in enumerate(calls) if line.rstrip().endswith(("= 4", "= 5"))
                           and ("O_CREAT" in line or "O_TMPFILE" in line)]
                self.assertEqual(len(created), 1, calls)
                self.assertIn(", 0600)", calls[created[0]])
                order = [line.split("(")[0] for line in calls[created[0] + 1:]]
                self.assertEqual(order[:3], ["fchown", "fchmod", "write"], calls)
                st = os.stat(os.path.join(studio, "take.mel"))
                self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                                 (self.users["alice"].pw_uid, self.users["alice"].pw_gid, 0o640))

    def test_a_mel_shows_no_one_more_than_its_wavs_acl_did(self):
        carol = self.users["carol"].pw_name
        cases = [  # what the WAV's ACL or mode says, the folder's default ACL, who may read the MEL
            ("0644 but not carol", 0o644, "user:%s:---" % carol, None, {"bob": True, "carol": False}),
            ("carol but not the group", 0o640, "group::---,user:%s:r--,mask::r--" % carol, None,
             {"bob": False, "carol": True}),
            ("the folder's default lets carol in", 0o640, None, "user:%s:r--" % carol,
             {"bob": True, "carol": False}),
        ]
        for label, mode, acl, default, readers in cases:
            with self.subTest(case=label):
                folder = self.path("rec")
                shutil.rmtree(folder, ignore_errors=True)
                os.mkdir(folder)
                os.chmod(folder, 0o755)
                wav = self.alices_wav(folder, "take.wav", mode)
                os.chown(wav, self.users["alice"].pw_uid, self.studio_gid)
                if acl:
                    subprocess.run(["setfacl", "-m", acl, wav], check=True)
                if default:
                    subprocess.run(["setfacl", "-d", "-m", default, folder], check=True)
                self.assertTrue(self.readable_by("alice", wav))
                out, status = self.korven("rec/take.wav")
                self.assertEqual(out, self.lines(*self.converted_lines("rec/take.wav", "rec/take.mel", 5)))
                mel = os.path.join(folder, "take.mel")
                for user, readable in readers.items():
                    self.assertEqual(self.readable_by(user, mel), readable, user)
                    self.assertEqual(self.readable_by(user, wav), readable, user)
                self.assertTrue(self.readable_by("alice", mel))

    def test_a_default_acl_given_mid_run_reaches_no_later_mel(self):
        # carol owns the sticky folder of alice's recordings, which carol
        # can't read; once the first MEL file is made, she gives the folder
        # a default ACL that would let her read every later one. korven is
        # held inside its copy of the second file while she does.
        if not e2e.holds_copies():
            self.skipTest("korven's copy can't be held here (no hold_splice helper, or no seccomp listener)")
        for tool in ["setpriv", "unshare"]:
            if not shutil.which(tool):
                self.skipTest("%s not found (Debian: util-linux)" % tool)
        with open(e2e.KORVEN, "rb") as f:
            sanitized = b"__asan_init" in f.read()
        alice, carol = self.users["alice"], self.users["carol"]
        # b.wav is longer than korven's first read, so that the rest of it is copied in the kernel.
        takes = {"a": b"take a", "b": e2e.samples(100000), "c": b"take c", "d": b"take d"}
        names = sorted(takes)
        for runner in ["alice", "root"]:
            for proc_mounted in [True, False]:
                with self.subTest(runner=runner, proc="/proc" if proc_mounted else "no /proc"):
                    if not proc_mounted and sanitized:
                        self.skipTest("a sanitizer build needs /proc")
                    folder = self.path("rec")
                    shutil.rmtree(folder, ignore_errors=True)
                    os.mkdir(folder)
                    os.chown(folder, carol.pw_uid, carol.pw_gid)
                    os.chmod(folder, 0o1777)
                    for name in names:
                        self.alices_wav(folder, name + ".wav", 0o640, takes[name])
                    self.assertFalse(self.readable_by("carol", os.path.join(folder, "a.wav")))
                    # The command's own process ID stays korven's: each part execs the next.
                    prefix = []
                    if not proc_mounted:
                        prefix += ["unshare", "-m", "--propagation", "private", "sh", "-c",
                                   'umount -l /proc && exec "$0" "$@"']
                    if runner == "alice":
                        prefix += ["setpriv", "--reuid=%d" % alice.pw_uid, "--regid=%d" % alice.pw_gid,
                                   "--clear-groups"]
                    proc = self.start_batch("rec/*.wav", "-R", prefix=prefix, held="b.wav",
                                            preexec=lambda: os.umask(0o022))
                    before = self.catch_long_conversion(proc, "rec/b.wav")
                    subprocess.run(["setfacl", "-d", "-m", "user:%s:r--" % carol.pw_name, folder], check=True,
                                   **self.as_user("carol"))
                    self.release_copy()
                    out, err = proc.communicate(timeout=e2e.HANG)
                    self.assertEqual(err, b"")
                    self.assertEqual(b"".join(before) + self.lines("Converting rec/b.wav ..to.. rec/b.mel") + out,
                                     self.lines(*[line for name in names for line in self.converted_lines(
                                         "rec/%s.wav" % name, "rec/%s.mel" % name, len(takes[name]))]))
                    self.assertEqual(proc.returncode, 0)
                    self.assertEqual(sorted(os.listdir(folder)), [name + ".mel" for name in names])
                    for name in names:
                        mel = os.path.join(folder, name + ".mel")
                        st = os.stat(mel)
                        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                                         (alice.pw_uid, alice.pw_gid, 0o640), name)
                        self.assertFalse(self.readable_by("carol", mel), name)
                        self.assertTrue(self.readable_by("alice", mel), name)

    def test_a_temporary_file_is_made_for_its_owner_alone_where_the_folder_may_give_it_an_acl(self):
        # alice's own recordings, which korven could make with their bits at
        # once; but a file with a name may be opened the moment it is made,
        # and stays open to whoever the folder's default ACL let in then.
        if not shutil.which("strace"):
            self.skipTest("strace not found (Debian: strace)")
        os.mkdir(self.path("logs"))
        os.chmod(self.path("logs"), 0o777)  # for alice's strace
        log = os.path.join(self.path("logs"), "trace")
        folder = self.path("rec")
        os.mkdir(folder)
        os.chmod(folder, 0o777)
        for name in ["a.wav", "b.wav"]:
            self.alices_wav(folder, name)
        subprocess.run(["setfacl", "-d", "-m", "user:%s:r--" % self.users["carol"].pw_name, folder], check=True)
        out, status = self.korven("rec/*.wav", user="alice", prefix=["strace", "-qq", "-o", log, "-e", "trace=openat"]
                                  + e2e.named_temporaries(self))
        self.assertEqual(out, self.lines(*self.converted_lines("rec/a.wav", "rec/a.mel", 5),
                                         *self.converted_lines("rec/b.wav", "rec/b.mel", 5)))
        with open(log) as f:
            created = [line for line in f if "O_CREAT" in line and ".korven-" in line]
        self.assertEqual(len(created), 2, created)
        for line in created:
            self.assertIn(", 0600)", line)
        for name in ["a.mel", "b.mel"]:
            self.assertFalse(self.readable_by("carol", os.path.join(folder, name)), name)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(folder, name)).st_mode), 0o640, name)

    def test_a_wavs_acl_that_the_mels_file_system_cant_hold_leaves_it_to_its_owner(self):
        # btrfs mounted without ACLs: it has modes, but takes no ACL.
        fs = e2e.MountedFileSystem("btrfs")
        self.addCleanup(fs.unmount)
        if fs.reason:
            self.skipTest(fs.reason)
        failure = e2e.run_quietly("mount", "-o", "remount,noacl", fs.path)
        if failure:
            self.skipTest("can't remount btrfs without ACLs: %s" % failure)
        os.chmod(fs.path, 0o755)
        wav = self.alices_wav(self.dir, "take.wav", 0o644)
        subprocess.run(["setfacl", "-m", "user:%s:---" % self.users["carol"].pw_name, wav], check=True)
        os.symlink(wav, os.path.join(fs.path, "take.wav"))
        out, status = self.korven("take.wav", cwd=fs.path)
        self.assertEqual(out, self.lines(*self.converted_lines("take.wav", "take.mel", 5)))
        mel = os.path.join(fs.path, "take.mel")
        self.assertEqual(stat.S_IMODE(os.stat(mel).st_mode), 0o600)
        self.assertFalse(self.readable_by("carol", mel))
        self.assertFalse(self.readable_by("bob", mel))

    def test_a_group_its_wav_kept_out_is_not_let_in_among_the_others(self):
        # alice's take may be read by anyone but her studio's members; carol,
        # in no group of hers, converts it: bob must not read the MEL file as
        # one of the others.
        folder = self.path("rec")
        os.mkdir(folder)
        os.chmod(folder, 0o777)
        wav = self.alices_wav(folder, "take.wav", 0o604)
        os.chown(wav, self.users["alice"].pw_uid, self.studio_gid)
        self.assertFalse(self.readable_by("bob", wav))
        out, status = self.korven("rec/take.wav", user="carol")
        self.assertEqual(out, self.lines(*self.converted_lines("rec/take.wav", "rec/take.mel", 5)))
        mel = os.path.join(folder, "take.mel")
        st = os.stat(mel)
        self.assertEqual((st.st_uid, st.st_gid), (self.users["carol"].pw_uid, self.users["carol"].pw_gid))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        self.assertFalse(self.readable_by("bob", mel))

if __name__ == "__main__":
    e2e.main()
