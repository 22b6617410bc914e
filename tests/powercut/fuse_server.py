#!/usr/bin/env python3
"""Mounts a file system through its FUSE server, and unmounts it once the
server has written all it will: the power-cut test's way to run exfat-fuse
and ntfs-3g, inside the user-mode kernel for a run, and on this machine for
each crash image.

The server is started as a user mounts with it (`mount.exfat-fuse DEVICE
DIR`, `ntfs-3g -o OPTIONS DEVICE DIR`): it mounts, then leaves a process of
its own behind that serves the mount and holds the device open. Both mount
as fuseblk, whose unmount waits for the server to answer that it is done,
but the server goes on to close its volume and the device after its answer:
the unmount here returns only once that process has ended (a pidfd tells),
so that nothing it writes comes after a mark or while the next image is
checked.

    fuse_server.py mount --server PROGRAM [--options O] --pid-file F DEVICE DIR
    fuse_server.py umount --pid-file F DIR
"""

import argparse
import ctypes
import errno
import os
import select
import subprocess
import sys
import time

HANG = 300  # seconds: no server takes that long to end but a hung one


class MountError(Exception):
    pass


def server_of(mount_point):
    """The process that serves `mount_point`: the one with /dev/fuse open
    whose command line names it."""
    mount_point = os.path.realpath(mount_point)
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                args = [a.decode("utf-8", "replace") for a in f.read().split(b"\0")]
            if mount_point not in (os.path.realpath(a) for a in args if a.startswith("/")):
                continue
            fds = os.listdir("/proc/%s/fd" % name)
            if any(os.readlink("/proc/%s/fd/%s" % (name, fd)) == "/dev/fuse" for fd in fds):
                found.append(int(name))
        except OSError:
            continue  # ended meanwhile, or not ours to look at
    if len(found) != 1:
        raise RuntimeError("%d processes serve %s: %s" % (len(found), mount_point, found))
    return found[0]


def mount(server, device, mount_point, options=""):
    """Mounts `device` on `mount_point` with the FUSE server `server`;
    returns the process ID of the server process left serving it."""
    command = [server] + (["-o", options] if options else []) + [device, mount_point]
    done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=HANG)
    if done.returncode != 0:
        raise MountError("%s exited with %d: %s" % (" ".join(command), done.returncode, done.stdout.strip()))
    if not os.path.ismount(mount_point):
        raise MountError("%s exited with 0 but %s is no mount point: %s"
                         % (" ".join(command), mount_point, done.stdout.strip()))
    return server_of(mount_point)


LIBC = ctypes.CDLL(None, use_errno=True)


def unmount_now(mount_point):
    """Unmounts `mount_point` with the system call itself: in the user-mode
    kernel a run of umount costs more than the unmount."""
    # A program started in another thread at that moment holds copies of the
    # descriptors of this one until it has closed them: busy for an instant.
    for attempt in range(20):
        if LIBC.umount2(os.fsencode(mount_point), 0) == 0:
            return
        code = ctypes.get_errno()
        if code != errno.EBUSY:
            break
        time.sleep(0.1 * (attempt + 1))
    raise RuntimeError("umount %s: %s" % (mount_point, os.strerror(code)))


def unmount(mount_point, pid):
    """Unmounts `mount_point` and waits for its server `pid` to end."""
    try:
        handle = os.pidfd_open(pid)
    except ProcessLookupError:
        handle = None  # it ended already: the unmount will tell why
    try:
        unmount_now(mount_point)
        if handle is not None:
            poller = select.poll()
            poller.register(handle, select.POLLIN)
            if not poller.poll(HANG * 1000):
                raise RuntimeError("the FUSE server %d of %s did not end within %d s of the unmount"
                                   % (pid, mount_point, HANG))
    finally:
        if handle is not None:
            os.close(handle)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    up = sub.add_parser("mount")
    up.add_argument("--server", required=True)
    up.add_argument("--options", default="")
    up.add_argument("--pid-file", required=True)
    up.add_argument("device")
    up.add_argument("mount_point")
    down = sub.add_parser("umount")
    down.add_argument("--pid-file", required=True)
    down.add_argument("mount_point")
    args = parser.parse_args(argv)
    try:
        if args.command == "mount":
            pid = mount(args.server, args.device, args.mount_point, args.options)
            with open(args.pid_file, "w") as f:
                f.write("%d\n" % pid)
        else:
            with open(args.pid_file) as f:
                pid = int(f.read())
            unmount(args.mount_point, pid)
            os.unlink(args.pid_file)
    except (OSError, RuntimeError, MountError, subprocess.TimeoutExpired) as error:
        print("fuse_server.py %s: %s" % (args.command, error), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
