#!/bin/sh
# The init process of a user-mode kernel that records one run: every block
# written to the data disk (ubdb) goes through dm-log-writes into the log disk
# (ubdc). The host's root is this kernel's root (hostfs), so the programs and
# the job folder are the host's own. The job folder ($powercut_job, from the
# kernel command line) holds job.sh, which sets:
#   MODULES     kernel modules to load, in order, from the package's folder
#   MKFS        the command that makes the file system on $DEV
#   FSTYPE, MOUNT_OPTS
#   SERVER      the FUSE server that mounts it instead of the kernel, if any
#   PYTHON      the interpreter for fuse_server.py
#   WORKLOAD    the folder whose files are copied in before the run
#   PROGRAM     the command run in the recordings' folder
#   SETTLE      seconds to wait after the run before unmounting
#   READ_DELAY_MS  how long each read of the data disk is held back
# and gets back guest.log, timing, run.out, run.rc, mount (the mount's line
# of /proc/mounts while the program ran) and status.
. "${0%/*}/guest_start.sh"

DEV=/dev/mapper/powercut
MNT=$job/mnt
HERE=${0%/*}

# With the options given ($1, else MOUNT_OPTS).
mount_fs() {
	opts=${1-$MOUNT_OPTS}
	if [ -n "$SERVER" ]; then
		"$PYTHON" "$HERE/fuse_server.py" mount --server "$SERVER" ${opts:+--options "$opts"} \
			--pid-file "$job/server.pid" "$DEV" "$MNT"
	else
		mount -t "$FSTYPE" ${opts:+-o "$opts"} "$DEV" "$MNT"
	fi
}
# A FUSE server's unmount returns once the server has ended.
umount_fs() {
	if [ -n "$SERVER" ]; then
		"$PYTHON" "$HERE/fuse_server.py" umount --pid-file "$job/server.pid" "$MNT"
	else
		umount "$MNT"
	fi
}

stamp() { echo "$1 $(date +%s.%N)" >>"$job/timing"; }
# A mark lands in the log in order with the writes a flush has made stable,
# not with those still in the disk's cache: flush the device before each. Only
# where nothing of the run is pending: the device's flush writes the file
# system's dirty metadata buffers too, which would change what a run leaves.
mark() {
	sync "$DEV" || give_up "flush before mark $1 failed"
	dmsetup message powercut 0 mark "$1" || give_up "mark $1 failed"
}

stamp start
load_modules
# Reads of the data disk are slowed down (as from a memory card) so that the
# run takes seconds, and the program's flushes come in several groups.
size=$(blockdev --getsz /dev/ubdb)
dmsetup create --noudevsync slow \
	--table "0 $size delay /dev/ubdb 0 $READ_DELAY_MS /dev/ubdb 0 0" || give_up "dmsetup create slow failed"
dmsetup mknodes slow
dmsetup create --noudevsync powercut \
	--table "0 $size log-writes /dev/mapper/slow /dev/ubdc" || give_up "dmsetup create failed"
dmsetup mknodes powercut
[ -b "$DEV" ] || give_up "no $DEV"

stamp mkfs
$MKFS "$DEV" || give_up "mkfs failed"
mark mkfs
if [ -n "$SERVER" ]; then
	# The workload is copied in at the server's default mount (through a
	# synchronous one it takes longer than the run); what the server keeps
	# in its own memory goes with its unmount, and the run then starts with
	# a new server at the mount it is measured at, as with a card just put in.
	mount_fs "" || give_up "mount failed"
else
	mount_fs || give_up "mount failed"
fi
mkdir "$MNT/rec" || give_up "mkdir failed"
stamp populate
cp "$WORKLOAD"/*.wav "$WORKLOAD"/*.mel "$MNT/rec/" || give_up "copying the workload failed"
if [ -n "$SERVER" ]; then
	umount_fs || give_up "umount after copying failed"
	mount_fs || give_up "mount after copying failed"
fi
sync
mark populated
# From the disk, not the page cache, so that the slow reads count.
echo 3 >/proc/sys/vm/drop_caches

grep " $MNT " /proc/mounts >"$job/mount"
stamp run
(cd "$MNT/rec" && eval "$PROGRAM") >"$job/run.out"
echo $? >"$job/run.rc"
stamp settle
sleep "$SETTLE"
stamp umount
umount_fs || give_up "umount failed"
mark end
dmsetup remove powercut || give_up "dmsetup remove failed"
dmsetup remove slow
stamp done
echo ok >"$job/status"
poweroff -f
