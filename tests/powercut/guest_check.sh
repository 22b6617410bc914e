#!/bin/sh
# The init process of a user-mode kernel that checks crash images of a file
# system this machine's kernel lacks. The job folder ($powercut_job) holds
# job.sh, which sets MODULES (to load, in order) and CHECK (the check.py
# command line), and gets back guest.log and status.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
mount -t proc proc /proc
mount -t sysfs sysfs /sys
job=$powercut_job
. "$job/job.sh"
exec >"$job/guest.log" 2>&1 </dev/null
for module in $MODULES; do
	insmod "/usr/lib/uml/modules/$(uname -r)/kernel/$module" || { echo "insmod $module failed" >"$job/status"; poweroff -f; }
done
if eval "$CHECK"; then
	echo ok >"$job/status"
else
	echo "check failed: $?" >"$job/status"
fi
poweroff -f
