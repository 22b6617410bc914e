# What every init process of the power-cut test's user-mode kernels does
# first, sourced by each: the system folders, the job's settings from
# $powercut_job/job.sh (from the kernel command line), its output into
# guest.log, and the ways to load the job's modules and to give up.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
mount -t proc proc /proc
mount -t sysfs sysfs /sys
job=$powercut_job
. "$job/job.sh"
exec >"$job/guest.log" 2>&1 </dev/null

# Says why in the job's status, and ends the kernel.
give_up() {
	echo "$*" >"$job/status"
	dmesg | tail -40
	poweroff -f
}

# Loads MODULES, in order, from the package's folder.
load_modules() {
	for module in $MODULES; do
		insmod "/usr/lib/uml/modules/$(uname -r)/kernel/$module" || give_up "insmod $module failed"
	done
}
