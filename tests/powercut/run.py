#!/usr/bin/env python3
"""The power-cut test: cuts the power, in effect, at every point of a run of
`korven '*.wav' -R` that matters, and checks what each cut leaves.

Each run is recorded in a user-mode Linux kernel (Debian's user-mode-linux):
the file system is made on a dm-log-writes device, which logs every block
written to the data disk, in the order the writes reached stable storage,
onto a log disk. A folder of WAV files, some beside an older MEL file, is
copied in and flushed, and the program runs in it. Then the log is replayed
(logwrites.py) onto a blank image, entry by entry, and at each chosen entry
a copy of the image (a reflink: cheap) is mounted, which runs the file
system's own recovery, and its folder checked (check.py): no recording lost,
no older MEL file lost, no new MEL name holding anything but the whole file,
except an unfinished one beside its intact WAV file.

The entries checked: on ext4, xfs and btrfs, whose images this machine's
kernel mounts, every one from the flush after the copy to the unmount; on
f2fs, vfat, udf and nilfs2, whose images are mounted inside the user-mode
kernel (slower; its modules have them), every flush and FUA entry (past 200
of them, a sample), the last write before each (the most a disk may have
written before the flush), the marks, and a sample (fixed seed) of 64 other
writes. The data disk's reads are slowed down so that a run spans several
of korven's one-second flush groups.

exFAT and NTFS are mounted through their FUSE servers (exfat-fuse, ntfs-3g):
for the run inside the user-mode kernel, which runs them from the host's
root through hostfs, and for each crash image on this machine, through the
same programs (fuse_server.py), so that what is checked is the server's own
view; NTFS also mounted -o sync,dirsync (exfat-fuse takes neither). Their
points: as above, with up to 400 flush entries and 512 other writes for
korven. Without a journal, what a power cut costs there at the default
mount is measured and reported, not failed on; an older MEL file clobbered
fails everywhere.

The images this machine mounts are checked by a pool of processes shared
by all runs (--host-checkers), those of the user-mode kernel's file systems
by user-mode kernels (--guests at once); every run is recorded and checked
at once.

The programs run: korven (its group flush is one syncfs where it can),
korven with syncfs refused (each MEL file and the folder flushed instead;
only where korven would use syncfs, elsewhere the same run), and an unsafe
stand-in that the test must catch losing recordings (but on nilfs2 and the
synchronous NTFS mount, which keep its order, or nearly). Besides, the
end-to-end deletion and copy tests run inside the user-mode kernel with
their temporary folders on f2fs (--e2e-fs).

    run.py --korven PATH --helpers DIR [--fs ext4,xfs,...] [--wavs N] ...

Exit status 0 when every check holds, 1 when one fails, 77 when the test
can't run here (not root, a package missing).
"""

import argparse
import concurrent.futures
import contextlib
import fcntl
import json
import multiprocessing
import os
import random
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # nothing left in the source tree
# The system's programs (insmod, dmsetup, mkfs.*) live in /usr/sbin and
# /sbin, which an ordinary user's PATH may lack: found whoever runs the test.
os.environ["PATH"] = os.pathsep.join(
    [os.environ.get("PATH", "")] + [d for d in ("/usr/sbin", "/sbin")
                                    if d not in os.environ.get("PATH", "").split(os.pathsep)])
import check  # noqa: E402
import logwrites  # noqa: E402

SKIP = 77
UML = "/usr/bin/linux.uml"
UML_MODULES = "/usr/lib/uml/modules"
DATA_DISK_MIB = 320   # xfs takes nothing smaller
LOG_DISK_MIB = 4096   # sparse; holds every write of the run
SCRATCH_GIB = 4       # sparse; the replayed disk and the crash images cloned from it
FICLONE = 0x40049409
# The guests run the system's own interpreter: fewer files to read through hostfs.
PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable

LOG_WRITES = ["drivers/md/dm-mod.ko", "drivers/md/dm-delay.ko", "drivers/md/dm-log-writes.ko"]
# The sector size of the loop devices that read crash images with direct
# I/O (check.loop_device), and the block size of the xfs holding those
# images. A file system whose images are read so must have blocks no
# smaller: ext4 here has 1 KiB blocks, btrfs 4 KiB, and the FUSE servers read
# their device through its own page cache. xfs's images have 512-byte
# sectors and are read through the page cache.
DIRECT_IO = 1024
FILE_SYSTEMS = {
    # name: how it is made, which modules the user-mode kernel needs for it,
    # whether this machine's kernel mounts it (else the user-mode one does,
    # or a FUSE server, "server", on this machine),
    # and whether korven's group flush is one syncfs there (else it flushes
    # file by file anyway, and the run with syncfs refused would be the same).
    "ext4": {"mkfs": "mkfs.ext4 -q -F -E nodiscard,lazy_itable_init=0,lazy_journal_init=0",
             "modules": [], "host": True, "check_options": "", "syncfs": True, "direct_io": DIRECT_IO},
    "xfs": {"mkfs": "mkfs.xfs -q -f -K", "modules": [], "host": True, "check_options": "nouuid",
            "syncfs": True},
    "btrfs": {"mkfs": "mkfs.btrfs -q -f -K", "modules": [], "host": True, "check_options": "",
              "syncfs": True, "direct_io": DIRECT_IO},
    "f2fs": {"mkfs": "mkfs.f2fs -q -f -t 0", "modules": ["crypto/crc32_generic.ko", "fs/f2fs/f2fs.ko"],
             "host": False, "check_options": "", "syncfs": True},
    "vfat": {"mkfs": "mkfs.vfat -F 32", "host": False, "check_options": "", "syncfs": False,
             "modules": ["fs/fat/fat.ko", "fs/fat/vfat.ko", "fs/nls/nls_cp437.ko", "fs/nls/nls_iso8859-1.ko"]},
    "udf": {"mkfs": "mkudffs", "host": False, "check_options": "", "syncfs": False,
            "modules": ["lib/crc-itu-t.ko", "drivers/cdrom/cdrom.ko", "fs/udf/udf.ko"]},
    # Its mount helper starts the cleaner daemon, as a user's mount does; the
    # checks leave it out (nogc): it reclaims nothing of a run that recent.
    # Each of its logs is a snapshot of every change made before it, in the
    # order made: no power cut leaves a later change without an earlier one,
    # and the stand-in, whose deletions come after its writes, loses nothing
    # there (measured, not required to be caught: "stand_in_caught").
    "nilfs2": {"mkfs": "mkfs.nilfs2 -q -f", "modules": ["fs/nilfs2/nilfs2.ko"], "host": False,
               "check_options": "nogc", "syncfs": False, "stand_in_caught": False},
    # Mounted through a FUSE server, inside the user-mode kernel, as a user
    # would (mount.exfat-fuse DEVICE DIR), and each crash image through the
    # same server, run on this machine. No journal: what reaches the disk,
    # and when, is up to the kernel's writeback of the block device the
    # server writes through.
    # What a power cut costs there at the mount a user gets by default
    # (recordings, new MEL names holding other bytes, images the server
    # can't mount) is measured, not failed on ("measured"); an older MEL file
    # clobbered always fails. exfat-fuse takes no sync or dirsync: it keeps
    # -o for its own options and drops what it does not know.
    "exfat-fuse": {"mkfs": "mkfs.exfat", "server": "mount.exfat-fuse", "modules": ["fs/fuse/fuse.ko"],
                   "host": False, "check_options": "", "syncfs": False, "measured": True,
                   "direct_io": DIRECT_IO},
    # An image ntfs-3g refuses (its $MFT and $MFTMirr differ: the cut came
    # between their writes) is repaired as ntfs-3g tells its user to, with
    # ntfsfix, and checked then; how many needed it is told.
    "ntfs-3g": {"mkfs": "mkntfs -f -F -q", "server": "ntfs-3g", "repair": "ntfsfix",
                "modules": ["fs/fuse/fuse.ko"], "host": False, "check_options": "", "syncfs": False,
                "measured": True, "direct_io": DIRECT_IO},
    # The same mounted -o sync,dirsync: every invariant must hold. Each write
    # is flushed as it is made; a folder change is not (the kernel's FUSE
    # client does nothing with dirsync), and reaches the disk with the next
    # flush, in one batch with what else is pending: the stand-in loses a
    # recording only where a cut splits such a batch, too seldom for a sample
    # to be sure to find (measured, not required to be caught).
    "ntfs-3g-sync": {"mkfs": "mkntfs -f -F -q", "server": "ntfs-3g", "repair": "ntfsfix",
                     "mount_options": "sync,dirsync", "modules": ["fs/fuse/fuse.ko"], "host": False,
                     "check_options": "", "syncfs": False, "stand_in_caught": False, "direct_io": DIRECT_IO},
}
# The Debian package of each program a file system needs, for the skip notes.
PACKAGES = {"mkfs.f2fs": "f2fs-tools", "mkfs.vfat": "dosfstools", "mkudffs": "udftools",
            "mkfs.nilfs2": "nilfs-tools", "mkfs.exfat": "exfatprogs", "mount.exfat-fuse": "exfat-fuse",
            "mkntfs": "ntfs-3g", "ntfs-3g": "ntfs-3g", "ntfsfix": "ntfs-3g"}
PROGRAMS = {
    # name: the command run in the folder, and whether the run must be safe.
    "korven": {"safe": True},
    "korven-fsync": {"safe": True},   # syncfs refused: the per-file flush
    "unsafe": {"safe": False},        # the stand-in the test must catch
    # The same without even the folder flush: whether its deletions reach the
    # disk before its MEL files' data is up to the kernel's writeback timers.
    "unsafe-noflush": {"safe": False},
}


def log(message):
    print("[%7.1fs] %s" % (time.monotonic() - START, message), flush=True)


START = time.monotonic()


def sh(command, **kwargs):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, **kwargs)


# The workload ----------------------------------------------------------------

def wav_file(data):
    fmt = struct.pack("<4sIHHIIHH", b"fmt ", 16, 1, 1, 22050, 44100, 2, 16)
    body = b"WAVE" + fmt + b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def log_uniform(rng, low, high):
    return int(round(low * (high / low) ** rng.random()))


def make_workload(folder, count, seed, largest=4 << 20):
    """WAV files of 1 KiB to `largest` bytes of samples (the smallest and the
    largest always among them), every third one beside an older MEL file."""
    rng = random.Random(seed)
    os.makedirs(folder)
    items = []
    total = 0
    for i in range(count):
        size = {0: largest, 1: 1 << 10}.get(i, log_uniform(rng, 1 << 10, largest))
        wav = "take%02d.wav" % i
        mel = "take%02d.mel" % i
        with open(os.path.join(folder, wav), "wb") as f:
            f.write(wav_file(rng.randbytes(size)))
        old = i % 3 == 2
        if old:
            with open(os.path.join(folder, mel), "wb") as f:
                f.write(check.MEL_HEADER + rng.randbytes(log_uniform(rng, 1 << 10, 1 << 20)))
        items.append({"wav": wav, "mel": mel, "old_mel": old})
        total += size
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        json.dump({"recordings": items}, f, indent=1)
    return total


# The user-mode kernel -----------------------------------------------------------

class Machine:
    """Boots the user-mode kernel with a guest script as its init, at most
    `guests` at once."""

    def __init__(self, workdir, memory_mib, timeout, guests):
        self.uml_dir = os.path.join(workdir, "uml")
        os.makedirs(self.uml_dir, exist_ok=True)
        self.memory = memory_mib
        self.timeout = timeout
        self.free = guests
        self.runs_waiting = 0
        self.turn = threading.Condition()
        # Its memory is a file it maps with exec rights: /dev/shm allows that.
        self.tmpdir = "/dev/shm" if os.access("/dev/shm", os.W_OK) else workdir

    @contextlib.contextmanager
    def slot(self, first):
        """Waits for one of the `guests` to be free. A run (`first`) goes
        before any check: its checks can't start until it is recorded, and
        its file system's checks would otherwise start last, after every
        other one's, and make the whole test that much longer."""
        with self.turn:
            self.runs_waiting += first
            while self.free == 0 or (self.runs_waiting and not first):
                self.turn.wait()
            self.runs_waiting -= first
            self.free -= 1
        try:
            yield
        finally:
            with self.turn:
                self.free += 1
                self.turn.notify_all()

    def boot(self, name, init, job, disks=(), memory=None, first=False):
        command = [UML, "mem=%dM" % (memory or self.memory), "root=/dev/root", "rootfstype=hostfs", "rootflags=/",
                   "rw", "init=" + init, "powercut_job=" + job, "umid=powercut-%d-%s" % (os.getpid(), name),
                   "uml_dir=" + self.uml_dir, "con=null", "con0=fd:0,fd:1"]
        command += ["ubd%s=%s" % (letter, path) for letter, path in zip("bcdefgh", disks)]
        env = dict(os.environ, TMPDIR=self.tmpdir, **UML_ENV)
        with self.slot(first), open(os.path.join(job, "console.log"), "w") as console:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=console,
                                       stderr=subprocess.STDOUT, env=env, start_new_session=True)
            try:
                process.wait(self.timeout)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, 9)
                process.wait()
                gone_with(process.pid)
                raise RuntimeError("%s: the user-mode kernel took over %d s; its console ends:\n%s"
                                   % (name, self.timeout, tail(os.path.join(job, "console.log"))))


# What every start of the user-mode kernel adds to its environment: the
# helper that fits its FP state requests to this machine, where it needs it.
UML_ENV = {}


def first_program(env=None):
    """The console of a user-mode kernel whose first program, /bin/true, has
    ended: the kernel panics then, and tells its exit status."""
    with tempfile.TemporaryDirectory(prefix="korven-powercut-probe-") as probe:
        return subprocess.run([UML, "mem=64M", "root=/dev/root", "rootfstype=hostfs", "rootflags=/", "rw",
                               "init=/bin/true", "umid=powercut-%d-probe" % os.getpid(), "uml_dir=" + probe,
                               "con=null", "con0=fd:0,fd:1"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              env=dict(os.environ, **(env or {})), timeout=120, start_new_session=True).stdout


def runs_programs(helpers):
    """Why the user-mode kernel can't run a program on this machine, or None
    when it can. On a host whose XSAVE area is larger than the kernel knows
    (AVX-512's or AMX's state, past what Linux 6.1's user-mode kernel
    knows), its every setting of a process's FP state fails, and its first
    program dies: then the kernel runs with the helper that fits those
    requests to this machine (xstate_fit.c) loaded, where that helps."""
    console = first_program()
    if b"exitcode=0x00000000" in console:
        return None
    if b"ptrace set fp regs failed" in console:
        fit = os.path.join(helpers, "libxstate_fit.so")
        if os.access(fit, os.R_OK) and b"exitcode=0x00000000" in first_program({"LD_PRELOAD": fit}):
            UML_ENV["LD_PRELOAD"] = fit
            log("this machine's XSAVE area is larger than the user-mode kernel knows: it runs with %s" % fit)
            return None
        return ("the user-mode kernel can't run a program on this machine: its CPU's XSAVE area "
                "(AVX-512, AMX) is larger than that kernel knows, and setting a process's FP state fails"
                + ("" if os.access(fit, os.R_OK) else " (and no %s to fit it)" % fit))
    return "the user-mode kernel's first program failed: " + console.decode(errors="replace")[-300:]


def gone_with(group):
    """Waits until every process of the killed user-mode kernel's group has
    ended (its helper processes are its own children, not ours, and outlive
    it by a moment): until then they hold its files, and the working
    folder's tmpfs could not be unmounted."""
    for _ in range(600):
        try:
            os.killpg(group, 0)
        except ProcessLookupError:
            return
        time.sleep(0.1)


def tail(path, lines=15):
    text = read_text(path, "(no %s)" % path).rstrip("\n").split("\n")
    return "\n".join("    " + line for line in text[-lines:])


def write_job(job, settings):
    with open(os.path.join(job, "job.sh"), "w") as f:
        for key, value in settings.items():
            f.write("%s=%s\n" % (key, shlex.quote(value)))


def read_text(path, default=""):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return default


# Choosing the entries --------------------------------------------------------

def choose_points(entries, first, last, samples, seed, flushes=-1):
    """The entries after which the disk is checked, between the marks `first`
    and `last`, with those that would give the same image as the one before
    left out: every flush and FUA entry (or, past `flushes` of them, a sample
    of that many) and the write before each, the marks, and `samples` of the
    other writes. Returns (points, how many flush/FUA entries, how many of
    them chosen, how many others sampled)."""
    window = entries[first:last + 1]
    stable = [e.index for e in window[1:] if e.flags & (logwrites.FLUSH | logwrites.FUA)]
    chosen_stable = stable
    if 0 <= flushes < len(stable):
        # A synchronous mount flushes after nearly every write: tens of thousands.
        chosen_stable = random.Random(seed).sample(stable, flushes)
    chosen = {first, last}
    chosen.update(chosen_stable)
    chosen.update(i - 1 for i in chosen_stable if i - 1 >= first)
    chosen.update(e.index for e in window if e.mark is not None)
    others = [e.index for e in window if e.has_data and e.index not in chosen]
    if samples < 0 or samples >= len(others):
        sampled = others
    else:
        sampled = random.Random(seed).sample(others, samples)
    chosen.update(sampled)
    points = []
    for index in sorted(chosen):
        # Nothing written since the last point: the same image again.
        if points and not any(entries[j].has_data for j in range(points[-1] + 1, index + 1)):
            continue
        points.append(index)
    return points, len(stable), len(chosen_stable), len(sampled)


def clone(source, target):
    with open(source, "rb") as src, open(target, "wb") as dst:
        fcntl.ioctl(dst.fileno(), FICLONE, src.fileno())


def same_file(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 22), fb.read(1 << 22)
            if x != y:
                return False
            if not x:
                return True


# One scenario: a file system and a program -----------------------------------

class Scenario:
    def __init__(self, fs, program, args, workdir):
        self.fs = fs
        self.program = program
        self.name = "%s-%s" % (fs, program)
        self.args = args
        self.job = os.path.join(workdir, self.name)
        self.scratch = os.path.join(workdir, self.name + "-images")
        self.result = {"fs": fs, "program": program, "failures": [], "notes": []}
        self.timing = {}

    def fail(self, text):
        self.result["failures"].append(text)

    def command(self):
        korven = shlex.quote(self.args.korven) + " '*.wav' -R"
        if self.program == "korven":
            return korven
        if self.program == "korven-fsync":
            return "%s syncfs ENOSYS %s" % (shlex.quote(self.args.deny), korven)
        stand_in = "%s -B %s" % (PYTHON, shlex.quote(os.path.join(HERE, "unsafe_convert.py")))
        return stand_in if self.program == "unsafe-noflush" else stand_in + " --flush-folder"

    def record(self, machine):
        fs = FILE_SYSTEMS[self.fs]
        os.makedirs(os.path.join(self.job, "mnt"))
        self.data = os.path.join(self.job, "data.img")
        self.log_disk = os.path.join(self.job, "log.img")
        for path, mib in ((self.data, DATA_DISK_MIB), (self.log_disk, LOG_DISK_MIB)):
            with open(path, "wb") as f:
                f.truncate(mib << 20)
        write_job(self.job, {
            "MODULES": " ".join(LOG_WRITES + fs["modules"]),
            "MKFS": fs["mkfs"], "FSTYPE": self.fs, "MOUNT_OPTS": fs.get("mount_options", ""),
            "SERVER": fs.get("server", ""), "PYTHON": PYTHON,
            "WORKLOAD": self.args.workload, "PROGRAM": self.command(), "SETTLE": str(self.args.settle),
            "READ_DELAY_MS": str(self.args.read_delay)})
        started = time.monotonic()
        machine.boot(self.name, os.path.join(HERE, "guest_record.sh"), self.job, [self.data, self.log_disk],
                     first=True)
        self.timing["record"] = time.monotonic() - started
        status = read_text(os.path.join(self.job, "status")).strip()
        if status != "ok":
            raise RuntimeError("%s: the recording failed (%s); its log ends:\n%s"
                               % (self.name, status or "no status", tail(os.path.join(self.job, "guest.log"))))
        stamps = {}
        for line in read_text(os.path.join(self.job, "timing")).split("\n"):
            if line.strip():
                key, value = line.split()
                stamps[key] = float(value)
        self.timing["run"] = stamps["settle"] - stamps["run"]
        rc = read_text(os.path.join(self.job, "run.rc")).strip()
        output = read_text(os.path.join(self.job, "run.out"))
        self.result["run_output_lines"] = len(output.splitlines())
        if rc != "0":
            self.fail("the run exited with %s: %s" % (rc, output[-500:]))
        keeping = [line for line in output.splitlines() if line.startswith("Keeping")]
        if keeping:
            self.fail("the run kept WAV files: %s" % "; ".join(keeping[:3]))
        # The mount the program ran on: a server that drops an option it does
        # not take would measure its default mount under another name.
        mounted = read_text(os.path.join(self.job, "mount")).split()
        self.result["mount"] = " ".join(mounted)
        given = [o for o in fs.get("mount_options", "").split(",") if o]
        shown = mounted[3].split(",") if len(mounted) > 3 else []
        if [o for o in given if o not in shown]:
            self.fail("mounted with %s, but its mount shows %s" % (",".join(given), " ".join(mounted) or "nothing"))

    def replay_and_check(self, machine, checkers):
        """Replays the log and checks the crash images chosen, each a reflink
        of the disk replayed so far, on an xfs of this run's own: every
        loop device has one worker, and one file system for every run's
        images made it the checks' bottleneck."""
        started = time.monotonic()
        image = os.path.join(self.job, "scratch.img")
        with open(image, "wb") as f:
            f.truncate(SCRATCH_GIB << 30)
        direct_io = FILE_SYSTEMS[self.fs].get("direct_io", 0)
        sh(["mkfs.xfs", "-q", "-m", "reflink=1"] + (["-b", "size=%d" % direct_io] if direct_io else []) + [image])
        os.makedirs(self.scratch)
        sh(["mount", "-o", "loop", image, self.scratch])
        try:
            self.check_points(machine, checkers)
        finally:
            # Told, not raised: an error that ended the checks says more.
            code, text = check.run(["umount", self.scratch])
            if code != 0:
                self.fail("could not unmount the crash images' file system: %s" % text)
            else:
                os.unlink(image)
        self.timing["check"] = time.monotonic() - started

    def check_points(self, machine, checkers):
        fs = FILE_SYSTEMS[self.fs]
        sector_size, entries = logwrites.read_log(self.log_disk)
        first = logwrites.find_mark(entries, "populated")
        last = logwrites.find_mark(entries, "end")
        if first is None or last is None:
            raise RuntimeError("%s: the log lacks its marks" % self.name)
        if fs["host"]:
            samples, flushes = self.args.host_samples, -1
        elif "server" in fs and PROGRAMS[self.program]["safe"]:
            # The stand-in needs no more points there to be caught than elsewhere.
            samples, flushes = self.args.fuse_samples, self.args.fuse_flushes
        else:
            samples, flushes = self.args.guest_samples, self.args.guest_flushes
        points, stable, stable_chosen, sampled = choose_points(entries, first, last, samples,
                                                               self.args.seed, flushes)
        self.result.update({"entries": last - first, "flush_fua_entries": stable,
                            "flush_fua_chosen": stable_chosen, "sampled_writes": sampled,
                            "images": len(points)})
        work = os.path.join(self.scratch, "work.img")
        with open(work, "wb") as f:
            f.truncate(DATA_DISK_MIB << 20)
        replayer = logwrites.Replayer(self.log_disk, work, sector_size, entries)
        results = {}
        pending = []
        # This machine checks the images of its own kernel's file systems,
        # and of the FUSE servers (the same programs as the user-mode
        # kernel's, from the same root), in its pool of checker processes,
        # while the replay goes on.
        here = fs["host"] or "server" in fs
        room = threading.BoundedSemaphore(2 * self.args.host_checkers)  # images cloned, not yet checked
        checks = {}
        try:
            for point in points:
                replayer.apply_through(point)
                image = os.path.join(self.scratch, "at-%06d.img" % point)
                if here:
                    room.acquire()
                clone(work, image)
                if here:
                    checks[point] = checkers.submit(check.check_here, image, self.fs, fs["check_options"],
                                                    fs.get("server"), fs.get("repair"), fs.get("direct_io", 0))
                    checks[point].add_done_callback(lambda _: room.release())
                else:
                    pending.append((point, image))
            for point, done in checks.items():
                results[point] = done.result()
            # The replay of the whole log must give the disk the run left.
            replayer.apply_through(len(entries) - 1)
        except BaseException:
            # No check of this run may outlast its images' file system.
            for done in checks.values():
                done.cancel()
            concurrent.futures.wait(list(checks.values()))
            raise
        finally:
            replayer.close()
        if not same_file(work, self.data):
            self.fail("replaying the whole log does not give the recorded disk")
        os.unlink(work)
        os.unlink(self.data)
        if not self.args.keep:
            # Every run is checked at once, in memory: what is done with goes.
            os.unlink(self.log_disk)
        if pending:
            results.update(self.check_in_guest(machine, pending, os.path.join(self.job, "check")))
        self.summarise(points, results)

    def check_in_guest(self, machine, pending, mount_point):
        """Checks the images in user-mode kernels, `--guest-images` to each,
        as many at once as the machine boots."""
        size = max(1, self.args.guest_images)
        chunks = [pending[i:i + size] for i in range(0, len(pending), size)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(chunks)) as pool:
            found = list(pool.map(lambda n: self.check_chunk(machine, n, chunks[n], mount_point),
                                  range(len(chunks))))
        results = {}
        for part in found:
            results.update(part)
        return results

    def check_chunk(self, machine, number, pending, mount_point):
        fs = FILE_SYSTEMS[self.fs]
        guest = os.path.join(self.job, "guest-check-%d" % number)
        mount_point = "%s-%d" % (mount_point, number)
        os.makedirs(guest)
        os.makedirs(mount_point)
        with open(os.path.join(guest, "images"), "w") as f:
            f.write("".join(image + "\n" for _, image in pending))
        out = os.path.join(guest, "results.json")
        write_job(guest, {
            "MODULES": " ".join(["drivers/block/loop.ko"] + fs["modules"]),
            "CHECK": " ".join(shlex.quote(a) for a in [
                PYTHON, "-B", os.path.join(HERE, "check.py"), "--workload", self.args.workload,
                "--images", os.path.join(guest, "images"), "--fstype", self.fs,
                "--options", fs["check_options"], "--mount", mount_point, "--out", out])})
        machine.boot("%s-check-%d" % (self.name, number), os.path.join(HERE, "guest_check.sh"), guest)
        if not os.path.exists(out):
            raise RuntimeError("%s: the check in the user-mode kernel gave no results; its log ends:\n%s"
                               % (self.name, tail(os.path.join(guest, "guest.log"))))
        with open(out) as f:
            by_image = json.load(f)
        for _, image in pending:
            os.unlink(image)
        return {point: by_image[image] for point, image in pending}

    def summarise(self, points, results):
        fs = FILE_SYSTEMS[self.fs]
        r = self.result
        for p in points:
            # An older MEL file lost is clobbered unless the rename over it was
            # cut in two: its name gone (or failing to read) while the folder
            # holds it or its whole new file under another name.
            moved = set(results[p].get("old_mel_moved", []))
            results[p]["old_mel_clobbered"] = [text for text in results[p].get("old_mel_lost", [])
                                               if text.split(" ", 1)[0] not in moved]
        count = lambda key: sum(1 for p in points if results[p].get(key))  # noqa: E731
        names = lambda key: sorted({n for p in points for n in results[p].get(key, [])})  # noqa: E731
        r["unmountable"] = [p for p in points if "unmountable" in results[p]]
        r["unreadable"] = [p for p in points if "unreadable" in results[p]]
        r["repaired"] = [p for p in points if "repaired" in results[p]]
        for key in ("lost", "old_mel_lost", "old_mel_clobbered", "old_mel_moved", "new_mel_bad",
                    "new_mel_partial", "wav_damaged", "stray"):
            r[key + "_images"] = count(key)
            r[key + "_names"] = names(key)
        # What the new MEL names held beside their intact WAV files, by kind: how
        # many (image, name) pairs were empty, partial or unreadable.
        r["new_mel_partial_kinds"] = {}
        for p in points:
            for text in results[p].get("new_mel_partial", []):
                kind = text.rsplit("(", 1)[-1].rstrip(")")
                r["new_mel_partial_kinds"][kind] = r["new_mel_partial_kinds"].get(kind, 0) + 1
        # A new MEL name holding bytes that are no part of its file (beside its
        # WAV file or not): another file's, from blocks the folder names too soon.
        r["new_mel_other_images"] = sum(1 for p in points if any(
            text.endswith("(other)") for text in results[p].get("new_mel_bad", [])))
        r["lost_most"] = max((len(results[p].get("lost", [])) for p in points), default=0)
        r["temp_files_images"] = count("temp_files")
        r["temp_files_most"] = max((results[p].get("temp_files", 0) for p in points), default=0)
        # On a file system whose losses are measured, they are noted.
        measured = self.note if fs.get("measured") else self.fail
        for key in ("unmountable", "unreadable"):
            if r[key]:
                detail = results[r[key][0]][key]
                measured("%d images %s (first at entry %d: %s)" % (len(r[key]), key, r[key][0], detail[:300]))
        if r["repaired"]:
            self.note("%d images refused until %s (first at entry %d: %s)" % (
                len(r["repaired"]), fs["repair"], r["repaired"][0],
                results[r["repaired"][0]]["repaired"].split("\n")[0][:200]))
        end = results[points[-1]]
        if "lost" in end and (end["mel_whole"] != len(RECORDINGS) or end["wav_intact"] != 0):
            self.fail("after the run %d of %d MEL files are whole and %d WAV files left"
                      % (end["mel_whole"], len(RECORDINGS), end["wav_intact"]))
        if PROGRAMS[self.program]["safe"]:
            if r["lost_images"]:
                measured("RECORDINGS LOST in %d of %d images (up to %d at once): %s"
                         % (r["lost_images"], len(points), r["lost_most"], ", ".join(r["lost_names"][:5])))
            if r["new_mel_bad_images"]:
                measured("a new MEL name held something else in %d images: %s"
                         % (r["new_mel_bad_images"], ", ".join(r["new_mel_bad_names"][:5])))
            if r["old_mel_clobbered_images"]:
                self.fail("OLD MEL LOST in %d of %d images (a replaced MEL file was not flushed before "
                          "the rename, or its blocks were reused before the folder no longer named "
                          "them): %s" % (r["old_mel_clobbered_images"], len(points),
                                         ", ".join(r["old_mel_clobbered_names"][:5])))
            if r["old_mel_moved_images"]:
                # A FUSE server renames over a file in steps of its own.
                (self.note if "server" in fs else self.fail)(
                    "OLD MEL LOST in %d of %d images, but it or its whole new MEL file under another "
                    "name (the rename over it cut in two): %s" % (r["old_mel_moved_images"], len(points),
                                                            ", ".join(r["old_mel_moved_names"][:5])))
        elif not r["lost_images"]:
            (self.fail if fs.get("stand_in_caught", True) else self.note)(
                "the unsafe stand-in was NOT caught: no image lost a recording")

    def note(self, text):
        self.result["notes"].append(text)


class EndToEnd:
    """The end-to-end deletion and copy test modules, run inside the user-mode
    kernel with their temporary folders on a file system this machine's kernel
    lacks."""

    MODULES = ("deletion", "copy")

    def __init__(self, fs, args, workdir):
        self.fs = fs
        self.name = "e2e-" + fs
        self.args = args
        self.job = os.path.join(workdir, self.name)
        self.result = {"fs": fs, "failures": [], "modules": {}}
        self.timing = {}

    def run(self, machine):
        fs = FILE_SYSTEMS[self.fs]
        os.makedirs(os.path.join(self.job, "mnt"))
        disk = os.path.join(self.job, "disk.img")
        with open(disk, "wb") as f:
            f.truncate(2 << 30)
        # Every module of a file system the kernel mounts: the copy tests mount
        # vfat and overlay images too. Not FUSE's: what needs it there (bindfs)
        # is left to the runs outside.
        modules = ["drivers/block/loop.ko", "fs/overlayfs/overlay.ko"]
        for other in FILE_SYSTEMS.values():
            if "server" not in other:
                modules += [m for m in other["modules"] if m not in modules]
        settings = {"MODULES": " ".join(modules),
                    "MKFS": fs["mkfs"], "FSTYPE": self.fs, "TESTS": str(len(self.MODULES))}
        e2e = os.path.join(os.path.dirname(HERE), "e2e")
        for n, module in enumerate(self.MODULES, 1):
            settings["TEST_%d" % n] = " ".join(shlex.quote(a) for a in [
                PYTHON, "-B", os.path.join(e2e, "test_%s.py" % module), "--korven", self.args.korven,
                "--helpers", os.path.dirname(self.args.deny)])
        write_job(self.job, settings)
        started = time.monotonic()
        machine.boot(self.name, os.path.join(HERE, "guest_e2e.sh"), self.job, [disk], memory=1024, first=True)
        self.timing["run"] = time.monotonic() - started
        status = read_text(os.path.join(self.job, "status")).strip()
        if status != "ok":
            self.result["failures"].append("the end-to-end run failed (%s); its log ends:\n%s"
                                           % (status or "no status", tail(os.path.join(self.job, "guest.log"))))
            return
        for n, module in enumerate(self.MODULES, 1):
            output = read_text(os.path.join(self.job, "test-%d.log" % n))
            rc = read_text(os.path.join(self.job, "test-%d.rc" % n)).strip()
            lines = output.strip().split("\n")
            summary = " ".join(line for line in lines[-3:] if line.startswith(("Ran ", "OK", "FAILED")))
            failed = [line.split(" ", 1)[1] for line in lines if line.startswith(("FAIL: ", "ERROR: "))]
            skipped = [line.split(" ... skipped ", 1)[0].split(" ")[0] + ": " + line.split(" ... skipped ", 1)[1]
                       for line in lines if " ... skipped " in line]
            self.result["modules"][module] = {"rc": rc, "summary": summary, "failed": failed,
                                              "skipped": skipped}
            if rc != "0":
                self.result["failures"].append("test_%s.py on %s: %s%s" % (
                    module, self.fs, summary or "exit status " + rc,
                    "".join("\n    " + name for name in failed) or "\n" + tail(os.path.join(self.job, "test-%d.log" % n))))


RECORDINGS = []


def missing_requirements(args):
    """The reasons the whole test can't run here, if any."""
    reasons = []
    if os.geteuid() != 0:
        reasons.append("not root (loop mounts and the user-mode kernel's devices need it)")
    if not os.access(UML, os.X_OK):
        reasons.append("%s missing (Debian's user-mode-linux)" % UML)
    elif not any(os.path.exists(os.path.join(UML_MODULES, v, "kernel", LOG_WRITES[-1]))
                 for v in (os.listdir(UML_MODULES) if os.path.isdir(UML_MODULES) else [])):
        reasons.append("no dm-log-writes module in %s" % UML_MODULES)
    for tool in ("insmod", "dmsetup", "mkfs.xfs", "mount"):
        if not shutil.which(tool):
            reasons.append("%s missing (Debian's %s)" % (tool, {"insmod": "kmod", "mkfs.xfs": "xfsprogs"}.get(tool, tool)))
    try:
        with open("/proc/filesystems") as f:
            if "xfs" not in f.read().split():
                reasons.append("this kernel has no xfs, which the reflinked crash images need")
    except OSError:
        reasons.append("no /proc/filesystems")
    return reasons


def fs_missing(fs):
    kind = FILE_SYSTEMS[fs]
    for tool in [kind["mkfs"].split()[0]] + [kind[k] for k in ("server", "repair") if k in kind]:
        if not shutil.which(tool):
            return "%s missing%s" % (tool, " (Debian's %s)" % PACKAGES[tool] if tool in PACKAGES else "")
    if "server" in kind and not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "no /dev/fuse here, where its crash images are checked"
    if kind["host"]:
        with open("/proc/filesystems") as f:
            if fs not in f.read().split():
                return "this kernel has no %s" % fs
    else:
        versions = os.listdir(UML_MODULES) if os.path.isdir(UML_MODULES) else []
        for module in kind["modules"]:
            if not any(os.path.exists(os.path.join(UML_MODULES, v, "kernel", module)) for v in versions):
                return "the user-mode kernel has no %s" % module
    return None


def print_table(scenarios):
    head = ("fs", "program", "entries", "flush/FUA", "images", "lost", "old MEL clobbered",
            "old MEL in temp", "MEL empty/part.", "temp left", "unmountable", "s rec", "s check", "result")
    rows = [head]
    for s in scenarios:
        r = s.result
        if "lost_images" not in r:
            rows.append((s.fs, s.program) + ("-",) * (len(head) - 3) + ("FAIL",))
            continue
        verdict = "ok" if not r["failures"] else "FAIL"
        if not PROGRAMS[s.program]["safe"]:
            verdict = "FAIL" if r["failures"] else "caught" if r["lost_images"] else "not caught (measured)"
        elif verdict == "ok" and r["notes"]:
            verdict = "ok, measured"
        rows.append((s.fs, s.program, r["entries"], r["flush_fua_entries"], r["images"],
                     "%d img" % r["lost_images"], "%d img" % r["old_mel_clobbered_images"],
                     "%d img" % r["old_mel_moved_images"], "%d img" % r["new_mel_partial_images"],
                     "%d img" % r["temp_files_images"], len(r["unmountable"]),
                     "%.0f" % s.timing.get("record", 0), "%.0f" % s.timing.get("check", 0), verdict))
    widths = [max(len(str(row[i])) for row in rows) for i in range(len(head))]
    for row in rows:
        print("  ".join(str(v).ljust(w) for v, w in zip(row, widths)), flush=True)


MARKDOWN_HEAD = (
    "file system", "program", "crash images checked", "recordings lost", "older MEL files clobbered",
    "older MEL name gone mid-rename, a whole file under another name",
    "new MEL name empty or partial beside its intact WAV", "new MEL name holding other bytes",
    "temporary file left", "images refused until repaired, or with the folder unreadable")


def markdown_table(scenarios):
    """The README's table of a run: for each file system and program, in how
    many crash images each thing was found."""
    lines = ["| " + " | ".join(MARKDOWN_HEAD) + " |", "|" + "---|" * len(MARKDOWN_HEAD)]
    for s in scenarios:
        r = s.result
        if "lost_images" not in r:
            lines.append("| %s | %s |%s" % (s.fs, s.program, " failed |" * (len(MARKDOWN_HEAD) - 2)))
            continue
        odd = ", ".join(part for part in (
            "%d refused" % len(r["repaired"]) if r["repaired"] else "",
            "%d unreadable" % len(r["unreadable"]) if r["unreadable"] else "",
            "%d unmountable" % len(r["unmountable"]) if r["unmountable"] else "") if part) or "0"
        cells = [s.fs, s.program if PROGRAMS[s.program]["safe"] else "the stand-in", "{:,}".format(r["images"]),
                 "{:,}".format(r["lost_images"]), "{:,}".format(r["old_mel_clobbered_images"]),
                 "{:,}".format(r["old_mel_moved_images"]), "{:,}".format(r["new_mel_partial_images"]),
                 "{:,}".format(r["new_mel_other_images"]), "{:,}".format(r["temp_files_images"]), odd]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--korven", required=True)
    parser.add_argument("--helpers", help="the folder with deny_syscall")
    parser.add_argument("--fs", default=",".join(FILE_SYSTEMS))
    parser.add_argument("--programs", default="korven,korven-fsync,unsafe")
    parser.add_argument("--wavs", type=int, default=60)
    parser.add_argument("--largest", type=int, default=4 << 20,
                        help="bytes of samples of the largest WAV file (with many small ones and no "
                             "--read-delay, a full group of 1,024 is flushed beside the conversions)")
    parser.add_argument("--host-samples", type=int, default=-1,
                        help="how many writes besides the flush/FUA ones to check in each run of a "
                             "file system this kernel mounts (-1: all)")
    parser.add_argument("--guest-samples", type=int, default=64,
                        help="the same for the file systems checked in the slower user-mode kernel")
    parser.add_argument("--guest-flushes", type=int, default=200,
                        help="how many flush/FUA entries to check at most in each run of those, a sample "
                             "(fixed seed) where there are more (-1: all)")
    parser.add_argument("--fuse-samples", type=int, default=512,
                        help="--guest-samples for korven's runs on the file systems mounted through a "
                             "FUSE server, where what a power cut costs is measured, and an older MEL "
                             "file is lost only inside the few writes of a rename: more points")
    parser.add_argument("--fuse-flushes", type=int, default=400,
                        help="--guest-flushes for those runs (a synchronous mount flushes after nearly "
                             "every write)")
    parser.add_argument("--settle", type=float, default=1, help="seconds between the run and unmounting")
    parser.add_argument("--read-delay", type=int, default=15,
                        help="milliseconds each read of the data disk is held back, so that the run "
                             "takes several of korven's one-second flush groups")
    parser.add_argument("--seed", type=int, default=20)
    parser.add_argument("--e2e-fs", default="f2fs",
                        help="file systems to run test_deletion.py and test_copy.py on inside the "
                             "user-mode kernel ('' for none; on vfat some of their cases fail for what "
                             "vfat is)")
    parser.add_argument("--jobs", type=int, default=0,
                        help="runs recorded and checked at once (0: all; the user-mode kernels "
                             "are --guests at once whatever this is)")
    parser.add_argument("--guests", type=int, default=len(os.sched_getaffinity(0)),
                        help="user-mode kernels running at once")
    parser.add_argument("--host-checkers", type=int, default=len(os.sched_getaffinity(0)),
                        help="processes checking the crash images that this machine mounts (its "
                             "kernel's file systems, and the FUSE servers') at once, for all runs")
    parser.add_argument("--guest-images", type=int, default=64,
                        help="crash images each user-mode kernel checks")
    parser.add_argument("--memory", type=int, default=384, help="MiB for each user-mode kernel")
    parser.add_argument("--timeout", type=int, default=600, help="seconds for each user-mode kernel")
    parser.add_argument("--workdir", help="where to work (default: a new tmpfs in a temporary folder)")
    parser.add_argument("--keep", action="store_true", help="leave the working folder behind")
    parser.add_argument("--report", help="write the results as JSON here")
    parser.add_argument("--markdown", help="write the table of the run, as the README has it, here")
    args = parser.parse_args(argv)
    args.korven = os.path.abspath(args.korven)

    if not os.access(args.korven, os.X_OK):
        parser.error("no korven at %s" % args.korven)
    for given, known, what in ((args.fs, FILE_SYSTEMS, "--fs"), (args.programs, PROGRAMS, "--programs"),
                               (args.e2e_fs, [fs for fs in FILE_SYSTEMS
                               if not FILE_SYSTEMS[fs]["host"] and "server" not in FILE_SYSTEMS[fs]],
                                "--e2e-fs")):
        unknown = set(given.split(",")) - set(known) - {""}
        if unknown:
            parser.error("%s: unknown %s (known: %s)" % (what, ", ".join(sorted(unknown)), ",".join(known)))
    reasons = missing_requirements(args)
    if not reasons:
        reasons = list(filter(None, [runs_programs(os.path.abspath(args.helpers or "."))]))
    if reasons:
        print("SKIPPED: " + "; ".join(reasons), flush=True)
        return SKIP
    programs = args.programs.split(",")
    args.deny = os.path.join(os.path.abspath(args.helpers or "."), "deny_syscall")
    if "korven-fsync" in programs and not os.access(args.deny, os.X_OK):
        print("skipping korven-fsync: no deny_syscall helper at %s" % args.deny)
        programs.remove("korven-fsync")
    file_systems = []
    for fs in args.fs.split(","):
        reason = fs_missing(fs)
        if reason:
            print("skipping %s: %s" % (fs, reason), flush=True)
        else:
            file_systems.append(fs)
    if not file_systems:
        print("SKIPPED: no file system can be tested here", flush=True)
        return SKIP

    root = args.workdir or tempfile.mkdtemp(prefix="korven-powercut-")
    os.makedirs(root, exist_ok=True)
    mounts = []
    try:
        if not args.workdir:
            # Disk images and logs in memory: flushes cost nothing there.
            sh(["mount", "-t", "tmpfs", "-o", "size=16g", "tmpfs", root])
            mounts.append(root)
        args.workload = os.path.join(root, "workload")
        total = make_workload(args.workload, args.wavs, args.seed, args.largest)
        RECORDINGS.extend(check.load_workload(args.workload))
        log("workload: %d WAV files, %.1f MiB of samples, %d beside an older MEL file"
            % (args.wavs, total / 2**20, sum(r.old_mel is not None for r in RECORDINGS)))

        scenarios = [Scenario(fs, program, args, root)
                     for fs in file_systems for program in programs
                     if FILE_SYSTEMS[fs]["syncfs"] or program != "korven-fsync"]
        machine = Machine(root, args.memory, args.timeout, max(1, args.guests))

        def one(scenario):
            try:
                scenario.record(machine)
                log("%s: recorded in %.1f s (the run %.1f s)"
                    % (scenario.name, scenario.timing["record"], scenario.timing["run"]))
                scenario.replay_and_check(machine, checkers)
                r = scenario.result
                log("%s: %d images checked in %.1f s (of %d entries, %d flush/FUA); %s%s"
                    % (scenario.name, r["images"], scenario.timing["check"], r["entries"],
                       r["flush_fua_entries"], "; ".join(r["failures"]) or "ok",
                       "".join("; measured: " + text for text in r["notes"])))
            except Exception as error:  # one scenario's trouble is reported, the others go on
                scenario.fail("%s: %s" % (type(error).__name__, error))
                log("%s: %s" % (scenario.name, error))

        end_to_end = []
        for fs in filter(None, args.e2e_fs.split(",")):
            reason = fs_missing(fs)
            if reason:
                print("skipping the end-to-end tests on %s: %s" % (fs, reason), flush=True)
            else:
                end_to_end.append(EndToEnd(fs, args, root))

        def one_e2e(run):
            try:
                run.run(machine)
                log("%s: test_deletion.py and test_copy.py in %.1f s: %s" % (
                    run.name, run.timing["run"],
                    "; ".join("%s %s" % (m, r["summary"]) for m, r in run.result["modules"].items())
                    or "; ".join(run.result["failures"])))
            except Exception as error:
                run.result["failures"].append("%s: %s" % (type(error).__name__, error))
                log("%s: %s" % (run.name, error))

        # Checker processes, not threads: a check compares its files in
        # Python, and threads of one process would take turns at it.
        args.host_checkers = max(1, args.host_checkers)
        checks_here = os.path.join(root, "checks")
        os.makedirs(checks_here)
        checkers = concurrent.futures.ProcessPoolExecutor(
            max_workers=args.host_checkers, mp_context=multiprocessing.get_context("spawn"),
            initializer=check.start_checker, initargs=(args.workload, checks_here))
        with checkers, concurrent.futures.ThreadPoolExecutor(
                max_workers=args.jobs or len(scenarios) + len(end_to_end)) as pool:
            # The end-to-end runs first: each is one long boot.
            waits = [pool.submit(one_e2e, run) for run in end_to_end]
            # Then the runs that take longest: the FUSE servers', the synchronous first.
            cost = lambda s: ("mount_options" in FILE_SYSTEMS[s.fs], "server" in FILE_SYSTEMS[s.fs])  # noqa: E731
            waits += [pool.submit(one, scenario) for scenario in sorted(scenarios, key=cost, reverse=True)]
            concurrent.futures.wait(waits)

        print()
        print_table(scenarios)
        failures = [(s.name, f) for s in scenarios + end_to_end for f in s.result["failures"]]
        if args.report:
            with open(args.report, "w") as f:
                json.dump({"scenarios": [dict(s.result, timing=s.timing) for s in scenarios],
                           "end_to_end": [dict(e.result, timing=e.timing) for e in end_to_end],
                           "wavs": args.wavs, "seconds": time.monotonic() - START}, f, indent=1)
        if args.markdown:
            with open(args.markdown, "w") as f:
                f.write(markdown_table(scenarios))
        print()
        for name, text in failures:
            print("FAILED %s: %s" % (name, text))
        for run in end_to_end:
            for module, r in run.result["modules"].items():
                print("%s: test_%s.py: %s" % (run.name, module, r["summary"]))
                for text in r["skipped"]:
                    print("    skipped " + text)
        total = len(scenarios) + len(end_to_end)
        passed = total - len({name for name, _ in failures})
        print("%d passed, %d failed" % (passed, total - passed))
        log("done")
        return 1 if failures else 0
    finally:
        if args.keep or args.workdir:
            print("working folder left at %s" % root)
        else:
            for path in mounts:
                subprocess.run(["umount", path])
            try:
                os.rmdir(root)
            except OSError as error:
                print("could not remove %s: %s" % (root, error))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
