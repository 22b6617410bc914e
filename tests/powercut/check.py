#!/usr/bin/env python3
"""Checks the folder of recordings on a disk image as a power cut left it.

For each recording (a WAV file, and the MEL file a conversion gives it):
- the recording is lost unless the WAV file is there intact or its MEL file
  is whole;
- a MEL name that held an old MEL file holds the old one or the whole new
  one;
- a new MEL name holds nothing or the whole new MEL file, or, only while its
  WAV file is still there intact, a file that a power cut may leave of a
  write under way: empty, or shorter, or with zeros where data was not
  written yet, or (vfat, udf) one that can't be read; but on btrfs and f2fs
  neither an empty one nor one of its full size with zeros where data was
  not written: there a flush writes the names and sizes of files apart from
  their data, and korven flushes the MEL files it put in place before any
  flush that would write their names (HOLLOW_REFUSED).
An older MEL file lost is told apart by what is left of it: its name gone
or failing to read while another name of the folder holds it or the whole
new one (a rename over it cut between its steps, as a FUSE server without
a journal takes several), or clobbered (anything else: its name holding
other bytes, or gone with neither file left whole).

    check.py --workload DIR --images LIST --fstype TYPE [--options O]
             --mount DIR --out JSON

mounts each image named in LIST (one path a line) in turn, with the kernel's
driver of TYPE, and writes the results to JSON: the check inside the
user-mode kernel, of the file systems this machine's kernel lacks. On the
host, the harness's pool of checker processes runs check_here() instead.
"""

import argparse
import contextlib
import errno
import fcntl
import json
import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing left in the source tree
import fuse_server  # noqa: E402

MEL_HEADER = bytes.fromhex("000000002256000000000000000000000100000000000000")
FOLDER = "rec"  # the recordings' folder at the root of each file system
TEMP_NAME = re.compile(r"\.korven-\d+-\d+\.tmp$", re.IGNORECASE)
BLOCK = 512  # what a disk writes at once: a power cut tears a file no finer
# The file systems where a new MEL name beside its intact WAV file must not
# hold an empty file, nor one of its full size with zeros where data was not
# written, which looks complete to anyone who checks its size: each writes
# names and sizes in one flush and the files' data apart (a btrfs log of a
# folder, an f2fs checkpoint), and korven flushes its MEL files first.
HOLLOW_REFUSED = ("btrfs", "f2fs")


class Recording:
    def __init__(self, wav, mel, wav_bytes, new_mel, old_mel):
        self.wav = wav
        self.mel = mel
        self.wav_bytes = wav_bytes
        self.new_mel = new_mel
        self.old_mel = old_mel  # None if the MEL name was free before the run


def mel_of(wav_bytes):
    """The MEL file a conversion of a canonical WAV file gives."""
    size = int.from_bytes(wav_bytes[40:44], "little")
    return MEL_HEADER + wav_bytes[44:44 + size]


def load_workload(folder):
    """Reads the manifest and the files of a workload folder into Recordings."""
    with open(os.path.join(folder, "manifest.json")) as f:
        manifest = json.load(f)
    recordings = []
    for item in manifest["recordings"]:
        with open(os.path.join(folder, item["wav"]), "rb") as f:
            wav_bytes = f.read()
        old = None
        if item.get("old_mel"):
            with open(os.path.join(folder, item["mel"]), "rb") as f:
                old = f.read()
        recordings.append(Recording(item["wav"], item["mel"], wav_bytes, mel_of(wav_bytes), old))
    return recordings


UNREADABLE = b"unreadable"  # a stand-in for the contents of a file that reading fails on


def read_or_none(path):
    """The file's bytes, None if there is none, UNREADABLE if reading it fails
    (on vfat, a folder entry whose clusters were never recorded; on udf,
    one whose file entry was not)."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None
    except OSError:
        return UNREADABLE


def is_partial(data, whole):
    """True if `data` is what an unfinished write of `whole` may leave: no
    longer, and each block either as written or still zero."""
    if len(data) > len(whole):
        return False
    view, expected = memoryview(data), memoryview(whole)
    zero = bytes(BLOCK)
    for start in range(0, len(data), BLOCK):
        chunk = view[start:start + BLOCK]
        if chunk != expected[start:start + len(chunk)] and chunk != zero[:len(chunk)]:
            return False
    return True


def mel_state(data, rec):
    if data is None:
        return "absent"
    if data is UNREADABLE:
        return "unreadable"
    if data == rec.new_mel:
        return "whole"
    if rec.old_mel is not None and data == rec.old_mel:
        return "old"
    if not data:
        return "empty"
    if is_partial(data, rec.new_mel):
        return "zeros" if len(data) == len(rec.new_mel) else "partial"
    return "other"


def check_folder(folder, recordings, fstype=""):
    """Returns a dict of what the folder holds, problems listed by name, on
    a file system of type `fstype` (a FUSE server's name for one)."""
    result = {"lost": [], "old_mel_lost": [], "old_mel_moved": [], "new_mel_bad": [],
              "new_mel_partial": [], "wav_damaged": [], "wav_intact": 0, "mel_whole": 0,
              "temp_files": 0, "stray": []}
    try:
        names = set(os.listdir(folder))
    except OSError as error:
        result["unreadable"] = str(error)
        return result
    # The MEL names whose older file or whole new one another name holds (a
    # temporary file; a name of the file system's own, such as ntfs-3g's
    # NAME.ntfs-3g-N for a file it renames over).
    elsewhere = set()
    others = names - {n for rec in recordings for n in (rec.wav, rec.mel)}
    if others:
        files = {}
        for rec in recordings:
            files[rec.new_mel] = rec.mel
            if rec.old_mel is not None:
                files[rec.old_mel] = rec.mel
        for name in others:
            data = read_or_none(os.path.join(folder, name))
            if data in files:
                elsewhere.add(files[data])
    known = set()
    for rec in recordings:
        known.update((rec.wav, rec.mel))
        wav = read_or_none(os.path.join(folder, rec.wav))
        wav_ok = wav is not UNREADABLE and wav == rec.wav_bytes
        if wav is not None and not wav_ok:
            result["wav_damaged"].append(rec.wav)
        mel = mel_state(read_or_none(os.path.join(folder, rec.mel)), rec)
        result["wav_intact"] += wav_ok
        result["mel_whole"] += mel == "whole"
        if not wav_ok and mel != "whole":
            result["lost"].append("%s (WAV %s, MEL %s)" % (rec.wav, "gone" if wav is None else "damaged", mel))
        if rec.old_mel is not None:
            if mel not in ("old", "whole"):
                result["old_mel_lost"].append("%s (%s)" % (rec.mel, mel))
                if mel in ("absent", "unreadable") and rec.mel in elsewhere:
                    result["old_mel_moved"].append(rec.mel)
        elif mel in ("empty", "zeros", "partial", "unreadable"):
            # Unreadable: on vfat a folder entry may be stable before the
            # clusters it names are; reading it fails. Torn all the same.
            if wav_ok and mel in ("empty", "zeros") and fstype in HOLLOW_REFUSED:
                result["new_mel_bad"].append("%s (%s, WAV intact)" % (rec.mel, mel))
            elif wav_ok:
                result["new_mel_partial"].append("%s (%s)" % (rec.mel, mel))
            else:
                result["new_mel_bad"].append("%s (%s, WAV gone)" % (rec.mel, mel))
        elif mel not in ("absent", "whole"):
            result["new_mel_bad"].append("%s (%s)" % (rec.mel, mel))
    for name in names - known:
        if TEMP_NAME.match(name):
            result["temp_files"] += 1
        else:
            result["stray"].append(name)
    return result


def run(command):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return done.returncode, done.stdout.strip()


def check_image(image, fstype, mount_point, recordings, options="", server=None, repair=None, direct_io=0):
    """Mounts `image` (read-write: recovery may write; the image is a copy)
    on `mount_point`, on a loop device of its own (loop_device, with
    `direct_io`), with the FUSE server `server` if given, checks its
    recordings and unmounts it."""
    with loop_device(image, direct_io) as device:
        if server:
            return check_through(server, device, mount_point, recordings, options, repair)
        return check_mounted(fstype, device, options, mount_point, recordings)


# A process of the host's pool of checkers (start_checker, check_here): its
# recordings, read once, and a mount point of its own.
CHECKER = {}


def start_checker(workload, folder):
    """Readies this process to check images on this machine: the workload
    read once, and a mount point of its own under `folder`."""
    CHECKER["recordings"] = load_workload(workload)
    CHECKER["mount"] = os.path.join(folder, "checker-%d" % os.getpid())
    os.makedirs(CHECKER["mount"])


def check_here(image, fstype, options="", server=None, repair=None, direct_io=0):
    """check_image() of `image` in a process readied by start_checker();
    the image, a copy, is removed after its check."""
    try:
        return check_image(image, fstype, CHECKER["mount"], CHECKER["recordings"], options, server, repair,
                           direct_io)
    finally:
        os.unlink(image)


def check_mounted(fstype, source, options, mount_point, recordings):
    """Mounts `source` with the kernel's driver of `fstype`, checks its
    recordings and unmounts it."""
    code, text = run(["mount", "-t", fstype] + (["-o", options] if options else []) + [source, mount_point])
    if code != 0:
        return {"unmountable": text}
    try:
        return check_folder(os.path.join(mount_point, FOLDER), recordings, fstype)
    finally:
        fuse_server.unmount_now(mount_point)


def check_through(server, device, mount_point, recordings, options, repair=None):
    """The same through a FUSE server, on a loop device, as a block device
    gives it: both servers mount a block device as fuseblk. Should the
    server refuse the image, and a `repair` program be given (ntfsfix, which
    ntfs-3g's refusal sends its user to), it is run on the image and the
    mount tried once more: the result then tells what refusal it got past."""
    repaired = None
    try:
        pid = fuse_server.mount(server, device, mount_point, options)
    except fuse_server.MountError as error:
        if not repair:
            return {"unmountable": str(error)}
        code, text = run([repair, device])
        repaired = str(error)
        try:
            pid = fuse_server.mount(server, device, mount_point, options)
        except fuse_server.MountError as again:
            return {"unmountable": "%s; after %s (exit status %d: %s): %s"
                    % (error, repair, code, text[-300:], again)}
    try:
        result = check_folder(os.path.join(mount_point, FOLDER), recordings)
        if repaired:
            result["repaired"] = repaired
        return result
    finally:
        fuse_server.unmount(mount_point, pid)


# The kernel's requests of a loop device (linux/loop.h).
LOOP_SET_FD, LOOP_CLR_FD, LOOP_SET_DIRECT_IO, LOOP_SET_BLOCK_SIZE = 0x4C00, 0x4C01, 0x4C08, 0x4C09
LOOP_CTL_GET_FREE = 0x4C82


@contextlib.contextmanager
def loop_device(image, direct_io=0):
    """Puts `image` on a free loop device for the time of the block, and
    yields the device's path, through the kernel's own requests: in the
    user-mode kernel, where starting a program costs a tenth of a second,
    two runs of losetup for each image cost a fifth of its check. Another
    program may take the free device first (a mount -o loop beside it):
    then the next free one. With `direct_io`, a sector size no larger than
    the image's file system's blocks, the device reads the image in sectors
    of that size past the page cache of the file system holding it, where
    the kernel allows: the same bytes, in half the time."""
    backing = os.open(image, os.O_RDWR | os.O_CLOEXEC)
    try:
        while True:
            control = os.open("/dev/loop-control", os.O_RDWR | os.O_CLOEXEC)
            try:
                path = "/dev/loop%d" % fcntl.ioctl(control, LOOP_CTL_GET_FREE)
            finally:
                os.close(control)
            device = os.open(path, os.O_RDWR | os.O_CLOEXEC)
            try:
                fcntl.ioctl(device, LOOP_SET_FD, backing)
                break
            except OSError as error:
                os.close(device)
                if error.errno != errno.EBUSY:
                    raise
    finally:
        os.close(backing)
    if direct_io:
        try:
            fcntl.ioctl(device, LOOP_SET_BLOCK_SIZE, direct_io)
            fcntl.ioctl(device, LOOP_SET_DIRECT_IO, 1)
        except OSError:
            pass  # read through the page cache then: slower, the same bytes
    try:
        yield path
    finally:
        # Nothing else has the device open by now (a FUSE server's unmount
        # waits for the server to end): the image goes at the last close,
        # which is this one, and the device is free for the next image.
        try:
            fcntl.ioctl(device, LOOP_CLR_FD)
        finally:
            os.close(device)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workload", required=True)
    parser.add_argument("--images", required=True, help="a file naming one image a line")
    parser.add_argument("--fstype", required=True, help="mount with the kernel's driver of this type")
    parser.add_argument("--options", default="")
    parser.add_argument("--mount", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args(argv)
    recordings = load_workload(args.workload)
    with open(args.images) as f:
        images = [line.strip() for line in f if line.strip()]
    results = {}
    for image in images:
        results[image] = check_image(image, args.fstype, args.mount, recordings, args.options)
    with open(args.out + ".part", "w") as f:
        json.dump(results, f)
    os.rename(args.out + ".part", args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
