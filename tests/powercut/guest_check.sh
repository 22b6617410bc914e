#!/bin/sh
# The init process of a user-mode kernel that checks crash images of a file
# system this machine's kernel lacks. The job folder ($powercut_job) holds
# job.sh, which sets MODULES (to load, in order) and CHECK (the check.py
# command line), and gets back guest.log and status.
. "${0%/*}/guest_start.sh"
load_modules
if eval "$CHECK"; then
	echo ok >"$job/status"
else
	echo "check failed: $?" >"$job/status"
fi
poweroff -f
