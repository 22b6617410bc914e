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
f2fs and vfat, whose images are mounted inside the user-mode kernel (slower;
its modules have them), every flush and FUA entry, the last write before
each (the most a disk may have written before the flush), the marks, and a
sample (fixed seed) of the other writes. The data disk's reads are slowed
down so that a run spans several of korven's one-second flush groups.

The programs run: korven (its group flush is one syncfs where it can),
korven with syncfs refused (each MEL file and the folder flushed instead),
and an unsafe stand-in that the test must catch losing recordings. Besides,
the end-to-end deletion and copy tests run inside the user-mode kernel with
their temporary folders on f2fs (--e2e-fs).

    run.py --korven PATH --helpers DIR [--fs ext4,xfs,...] [--wavs N] ...

Exit status 0 when every check holds, 1 when one fails, 77 when the test
can't run here (not root, a package missing).
"""

import argparse
import concurrent.futures
import fcntl
import json
import os
import random
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # nothing left in the source tree
import check  # noqa: E402
import logwrites  # noqa: E402

SKIP = 77
UML = "/usr/bin/linux.uml"
UML_MODULES = "/usr/lib/uml/modules"
DATA_DISK_MIB = 320   # xfs takes nothing smaller
LOG_DISK_MIB = 4096   # sparse; holds every write of the run
FICLONE = 0x40049409
# The guests run the system's own interpreter: fewer files to read through hostfs.
PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable

LOG_WRITES = ["drivers/md/dm-mod.ko", "drivers/md/dm-delay.ko", "drivers/md/dm-log-writes.ko"]
FILE_SYSTEMS = {
    # name: how it is made, which modules the user-mode kernel needs for it,
    # and whether this machine's kernel mounts it (else the user-mode one does).
    "ext4": {"mkfs": "mkfs.ext4 -q -F -E nodiscard,lazy_itable_init=0,lazy_journal_init=0",
             "modules": [], "host": True, "check_options": ""},
    "xfs": {"mkfs": "mkfs.xfs -q -f -K", "modules": [], "host": True, "check_options": "nouuid"},
    "btrfs": {"mkfs": "mkfs.btrfs -q -f -K", "modules": [], "host": True, "check_options": ""},
    "f2fs": {"mkfs": "mkfs.f2fs -q -f -t 0", "modules": ["crypto/crc32_generic.ko", "fs/f2fs/f2fs.ko"],
             "host": False, "check_options": ""},
    "vfat": {"mkfs": "mkfs.vfat -F 32", "host": False, "check_options": "",
             "modules": ["fs/fat/fat.ko", "fs/fat/vfat.ko", "fs/nls/nls_cp437.ko", "fs/nls/nls_iso8859-1.ko"]},
}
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


def make_workload(folder, count, seed):
    """WAV files of 1 KiB to 4 MiB of samples (the smallest and the largest
    always among them), every third one beside an older MEL file."""
    rng = random.Random(seed)
    os.makedirs(folder)
    items = []
    total = 0
    for i in range(count):
        size = {0: 4 << 20, 1: 1 << 10}.get(i, log_uniform(rng, 1 << 10, 4 << 20))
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
    """Boots the user-mode kernel with a guest script as its init."""

    def __init__(self, workdir, memory_mib, timeout):
        self.uml_dir = os.path.join(workdir, "uml")
        os.makedirs(self.uml_dir, exist_ok=True)
        self.memory = memory_mib
        self.timeout = timeout
        # Its memory is a file it maps with exec rights: /dev/shm allows that.
        self.tmpdir = "/dev/shm" if os.access("/dev/shm", os.W_OK) else workdir

    def boot(self, name, init, job, disks=(), memory=None):
        command = [UML, "mem=%dM" % (memory or self.memory), "root=/dev/root", "rootfstype=hostfs", "rootflags=/",
                   "rw", "init=" + init, "powercut_job=" + job, "umid=powercut-%d-%s" % (os.getpid(), name),
                   "uml_dir=" + self.uml_dir, "con=null", "con0=fd:0,fd:1"]
        command += ["ubd%s=%s" % (letter, path) for letter, path in zip("bcdefgh", disks)]
        env = dict(os.environ, TMPDIR=self.tmpdir)
        with open(os.path.join(job, "console.log"), "w") as console:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=console,
                                       stderr=subprocess.STDOUT, env=env, start_new_session=True)
            try:
                process.wait(self.timeout)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, 9)
                process.wait()
                raise RuntimeError("%s: the user-mode kernel took over %d s; its console ends:\n%s"
                                   % (name, self.timeout, tail(os.path.join(job, "console.log"))))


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

def choose_points(entries, first, last, samples, seed):
    """The entries after which the disk is checked, between the marks `first`
    and `last`, with those that would give the same image as the one before
    left out. Returns (points, how many flush/FUA entries, how many sampled)."""
    window = entries[first:last + 1]
    stable = [e.index for e in window[1:] if e.flags & (logwrites.FLUSH | logwrites.FUA)]
    chosen = {first, last}
    chosen.update(stable)
    chosen.update(i - 1 for i in stable if i - 1 >= first)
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
    return points, len(stable), len(sampled)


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
    def __init__(self, fs, program, args, workdir, scratch):
        self.fs = fs
        self.program = program
        self.name = "%s-%s" % (fs, program)
        self.args = args
        self.job = os.path.join(workdir, self.name)
        self.scratch = os.path.join(scratch, self.name)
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
        stand_in = "%s %s" % (PYTHON, shlex.quote(os.path.join(HERE, "unsafe_convert.py")))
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
            "MKFS": fs["mkfs"], "FSTYPE": self.fs, "MOUNT_OPTS": "",
            "WORKLOAD": self.args.workload, "PROGRAM": self.command(), "SETTLE": str(self.args.settle),
            "READ_DELAY_MS": str(self.args.read_delay)})
        started = time.monotonic()
        machine.boot(self.name, os.path.join(HERE, "guest_record.sh"), self.job, [self.data, self.log_disk])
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

    def replay_and_check(self, machine, recordings):
        fs = FILE_SYSTEMS[self.fs]
        started = time.monotonic()
        sector_size, entries = logwrites.read_log(self.log_disk)
        first = logwrites.find_mark(entries, "populated")
        last = logwrites.find_mark(entries, "end")
        if first is None or last is None:
            raise RuntimeError("%s: the log lacks its marks" % self.name)
        samples = self.args.host_samples if fs["host"] else self.args.guest_samples
        points, stable, sampled = choose_points(entries, first, last, samples, self.args.seed)
        self.result.update({"entries": last - first, "flush_fua_entries": stable,
                            "sampled_writes": sampled, "images": len(points)})
        os.makedirs(self.scratch)
        work = os.path.join(self.scratch, "work.img")
        with open(work, "wb") as f:
            f.truncate(DATA_DISK_MIB << 20)
        replayer = logwrites.Replayer(self.log_disk, work, sector_size, entries)
        mount_point = os.path.join(self.job, "check")
        os.makedirs(mount_point)
        results = {}
        pending = []
        for point in points:
            replayer.apply_through(point)
            image = os.path.join(self.scratch, "at-%06d.img" % point)
            clone(work, image)
            if fs["host"]:
                results[point] = check.check_image(image, self.fs, mount_point, recordings,
                                                   fs["check_options"])
                os.unlink(image)
            else:
                pending.append((point, image))
        # The replay of the whole log must give the disk the run left.
        replayer.apply_through(len(entries) - 1)
        replayer.close()
        if not same_file(work, self.data):
            self.fail("replaying the whole log does not give the recorded disk")
        os.unlink(work)
        os.unlink(self.data)
        if pending:
            results.update(self.check_in_guest(machine, pending, mount_point))
        self.timing["check"] = time.monotonic() - started
        self.summarise(points, results)

    def check_in_guest(self, machine, pending, mount_point):
        fs = FILE_SYSTEMS[self.fs]
        guest = os.path.join(self.job, "guest-check")
        os.makedirs(guest)
        with open(os.path.join(guest, "images"), "w") as f:
            f.write("".join(image + "\n" for _, image in pending))
        out = os.path.join(guest, "results.json")
        write_job(guest, {
            "MODULES": " ".join(["drivers/block/loop.ko"] + fs["modules"]),
            "CHECK": " ".join(shlex.quote(a) for a in [
                PYTHON, os.path.join(HERE, "check.py"), "--workload", self.args.workload,
                "--images", os.path.join(guest, "images"), "--fstype", self.fs,
                "--options", fs["check_options"], "--mount", mount_point, "--out", out])})
        machine.boot(self.name + "-check", os.path.join(HERE, "guest_check.sh"), guest)
        if not os.path.exists(out):
            raise RuntimeError("%s: the check in the user-mode kernel gave no results; its log ends:\n%s"
                               % (self.name, tail(os.path.join(guest, "guest.log"))))
        with open(out) as f:
            by_image = json.load(f)
        for _, image in pending:
            os.unlink(image)
        return {point: by_image[image] for point, image in pending}

    def summarise(self, points, results):
        r = self.result
        count = lambda key: sum(1 for p in points if results[p].get(key))  # noqa: E731
        names = lambda key: sorted({n for p in points for n in results[p].get(key, [])})  # noqa: E731
        r["unmountable"] = [p for p in points if "unmountable" in results[p]]
        r["unreadable"] = [p for p in points if "unreadable" in results[p]]
        for key in ("lost", "old_mel_lost", "new_mel_bad", "new_mel_partial", "wav_damaged", "stray"):
            r[key + "_images"] = count(key)
            r[key + "_names"] = names(key)
        # What the new MEL names held beside their intact WAV files, by kind: how
        # many (image, name) pairs were empty, partial or unreadable.
        r["new_mel_partial_kinds"] = {}
        for p in points:
            for text in results[p].get("new_mel_partial", []):
                kind = text.rsplit("(", 1)[-1].rstrip(")")
                r["new_mel_partial_kinds"][kind] = r["new_mel_partial_kinds"].get(kind, 0) + 1
        r["lost_most"] = max((len(results[p].get("lost", [])) for p in points), default=0)
        r["temp_files_most"] = max((results[p].get("temp_files", 0) for p in points), default=0)
        for key in ("unmountable", "unreadable"):
            if r[key]:
                detail = results[r[key][0]][key]
                self.fail("%d images %s (first at entry %d: %s)" % (len(r[key]), key, r[key][0], detail[:300]))
        end = results[points[-1]]
        if "lost" in end and (end["mel_whole"] != len(RECORDINGS) or end["wav_intact"] != 0):
            self.fail("after the run %d of %d MEL files are whole and %d WAV files left"
                      % (end["mel_whole"], len(RECORDINGS), end["wav_intact"]))
        if PROGRAMS[self.program]["safe"]:
            if r["lost_images"]:
                self.fail("RECORDINGS LOST in %d of %d images (up to %d at once): %s"
                          % (r["lost_images"], len(points), r["lost_most"], ", ".join(r["lost_names"][:5])))
            if r["new_mel_bad_images"]:
                self.fail("a new MEL name held something else in %d images: %s"
                          % (r["new_mel_bad_images"], ", ".join(r["new_mel_bad_names"][:5])))
            if r["old_mel_lost_images"]:
                self.fail("OLD MEL LOST in %d of %d images (a replaced MEL file was not flushed before "
                          "the rename): %s" % (r["old_mel_lost_images"], len(points),
                                               ", ".join(r["old_mel_lost_names"][:5])))
        elif not r["lost_images"]:
            self.fail("the unsafe stand-in was NOT caught: no image lost a recording")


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
        # Every file system module: the copy tests mount vfat and overlay images too.
        modules = ["drivers/block/loop.ko", "fs/overlayfs/overlay.ko"]
        for other in FILE_SYSTEMS.values():
            modules += [m for m in other["modules"] if m not in modules]
        settings = {"MODULES": " ".join(modules),
                    "MKFS": fs["mkfs"], "FSTYPE": self.fs, "TESTS": str(len(self.MODULES))}
        e2e = os.path.join(os.path.dirname(HERE), "e2e")
        for n, module in enumerate(self.MODULES, 1):
            settings["TEST_%d" % n] = " ".join(shlex.quote(a) for a in [
                PYTHON, os.path.join(e2e, "test_%s.py" % module), "--korven", self.args.korven,
                "--helpers", os.path.dirname(self.args.deny)])
        write_job(self.job, settings)
        started = time.monotonic()
        machine.boot(self.name, os.path.join(HERE, "guest_e2e.sh"), self.job, [disk], memory=1024)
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
    tool = FILE_SYSTEMS[fs]["mkfs"].split()[0]
    if not shutil.which(tool):
        return "%s missing" % tool
    if FILE_SYSTEMS[fs]["host"]:
        with open("/proc/filesystems") as f:
            if fs not in f.read().split():
                return "this kernel has no %s" % fs
    return None


def print_table(scenarios):
    head = ("fs", "program", "entries", "flush/FUA", "images", "lost", "old MEL lost",
            "MEL empty/part.", "unmountable", "s rec", "s check", "result")
    rows = [head]
    for s in scenarios:
        r = s.result
        if "lost_images" not in r:
            rows.append((s.fs, s.program) + ("-",) * 9 + ("FAIL",))
            continue
        verdict = "ok" if not r["failures"] else "FAIL"
        if not PROGRAMS[s.program]["safe"]:
            verdict = "caught" if not r["failures"] else "FAIL"
        rows.append((s.fs, s.program, r["entries"], r["flush_fua_entries"], r["images"],
                     "%d img" % r["lost_images"], "%d img" % r["old_mel_lost_images"],
                     "%d img" % r["new_mel_partial_images"], len(r["unmountable"]),
                     "%.0f" % s.timing.get("record", 0), "%.0f" % s.timing.get("check", 0), verdict))
    widths = [max(len(str(row[i])) for row in rows) for i in range(len(head))]
    for row in rows:
        print("  ".join(str(v).ljust(w) for v, w in zip(row, widths)), flush=True)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--korven", required=True)
    parser.add_argument("--helpers", help="the folder with deny_syscall")
    parser.add_argument("--fs", default="ext4,xfs,btrfs,f2fs,vfat")
    parser.add_argument("--programs", default="korven,korven-fsync,unsafe")
    parser.add_argument("--wavs", type=int, default=60)
    parser.add_argument("--host-samples", type=int, default=-1,
                        help="how many writes besides the flush/FUA ones to check in each run of a "
                             "file system this kernel mounts (-1: all)")
    parser.add_argument("--guest-samples", type=int, default=64,
                        help="the same for f2fs and vfat, checked in the slower user-mode kernel")
    parser.add_argument("--settle", type=float, default=1, help="seconds between the run and unmounting")
    parser.add_argument("--read-delay", type=int, default=15,
                        help="milliseconds each read of the data disk is held back, so that the run "
                             "takes several of korven's one-second flush groups")
    parser.add_argument("--seed", type=int, default=20)
    parser.add_argument("--e2e-fs", default="f2fs",
                        help="file systems to run test_deletion.py and test_copy.py on inside the "
                             "user-mode kernel ('' for none; on vfat some of their cases fail for what "
                             "vfat is)")
    parser.add_argument("--jobs", type=int, default=min(len(os.sched_getaffinity(0)), 4))
    parser.add_argument("--memory", type=int, default=384, help="MiB for each user-mode kernel")
    parser.add_argument("--timeout", type=int, default=600, help="seconds for each user-mode kernel")
    parser.add_argument("--workdir", help="where to work (default: a new tmpfs in a temporary folder)")
    parser.add_argument("--keep", action="store_true", help="leave the working folder behind")
    parser.add_argument("--report", help="write the results as JSON here")
    args = parser.parse_args(argv)
    args.korven = os.path.abspath(args.korven)

    if not os.access(args.korven, os.X_OK):
        parser.error("no korven at %s" % args.korven)
    for given, known, what in ((args.fs, FILE_SYSTEMS, "--fs"), (args.programs, PROGRAMS, "--programs"),
                               (args.e2e_fs, [fs for fs in FILE_SYSTEMS if not FILE_SYSTEMS[fs]["host"]],
                                "--e2e-fs")):
        unknown = set(given.split(",")) - set(known) - {""}
        if unknown:
            parser.error("%s: unknown %s (known: %s)" % (what, ", ".join(sorted(unknown)), ",".join(known)))
    reasons = missing_requirements(args)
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
        scratch = os.path.join(root, "scratch")
        os.makedirs(scratch)
        scratch_image = os.path.join(root, "scratch.img")
        with open(scratch_image, "wb") as f:
            f.truncate(32 << 30)
        sh(["mkfs.xfs", "-q", "-m", "reflink=1", scratch_image])
        sh(["mount", "-o", "loop", scratch_image, scratch])
        mounts.insert(0, scratch)
        args.workload = os.path.join(root, "workload")
        total = make_workload(args.workload, args.wavs, args.seed)
        RECORDINGS.extend(check.load_workload(args.workload))
        log("workload: %d WAV files, %.1f MiB of samples, %d beside an older MEL file"
            % (args.wavs, total / 2**20, sum(r.old_mel is not None for r in RECORDINGS)))

        scenarios = [Scenario(fs, program, args, root, scratch)
                     for fs in file_systems for program in programs
                     if not (fs == "vfat" and program == "korven-fsync")]  # vfat always flushes per file
        machine = Machine(root, args.memory, args.timeout)

        def one(scenario):
            try:
                scenario.record(machine)
                log("%s: recorded in %.1f s (the run %.1f s)"
                    % (scenario.name, scenario.timing["record"], scenario.timing["run"]))
                scenario.replay_and_check(machine, RECORDINGS)
                r = scenario.result
                log("%s: %d images checked in %.1f s (of %d entries, %d flush/FUA); %s"
                    % (scenario.name, r["images"], scenario.timing["check"], r["entries"],
                       r["flush_fua_entries"], "; ".join(r["failures"]) or "ok"))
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

        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            # The end-to-end runs first: each is one long boot.
            waits = [pool.submit(one_e2e, run) for run in end_to_end]
            waits += [pool.submit(one, scenario) for scenario in scenarios]
            concurrent.futures.wait(waits)

        print()
        print_table(scenarios)
        failures = [(s.name, f) for s in scenarios + end_to_end for f in s.result["failures"]]
        if args.report:
            with open(args.report, "w") as f:
                json.dump({"scenarios": [dict(s.result, timing=s.timing) for s in scenarios],
                           "end_to_end": [dict(e.result, timing=e.timing) for e in end_to_end],
                           "wavs": args.wavs, "seconds": time.monotonic() - START}, f, indent=1)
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
