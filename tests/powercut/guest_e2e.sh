#!/bin/sh
# The init process of a user-mode kernel that runs end-to-end test modules
# with their temporary folders on a file system this machine's kernel lacks.
# The job folder ($powercut_job) holds job.sh, which sets MODULES (to load),
# MKFS, FSTYPE, TESTS (how many) and TEST_1 .. TEST_N (the command lines of
# the test modules), and gets back guest.log, test-N.log, test-N.rc and status.
. "${0%/*}/guest_start.sh"
load_modules
$MKFS /dev/ubdb || give_up "mkfs failed"
mount -t "$FSTYPE" /dev/ubdb "$job/mnt" || give_up "mount failed"
mkdir "$job/mnt/tmp" || give_up "mkdir failed"
TMPDIR=$job/mnt/tmp
PYTHONDONTWRITEBYTECODE=1
export TMPDIR PYTHONDONTWRITEBYTECODE
n=1
while [ "$n" -le "$TESTS" ]; do
	eval "command=\$TEST_$n"
	eval "$command" >"$job/test-$n.log" 2>&1
	echo $? >"$job/test-$n.rc"
	n=$((n + 1))
done
umount "$job/mnt"
echo ok >"$job/status"
poweroff -f
