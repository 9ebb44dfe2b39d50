#!/bin/sh
# Lets the kernel run the programs of the aarch64 and armhf builds through
# qemu-user, as their tests need: qemu-user-binfmt installs the handlers'
# definitions for systemd, which registers them at boot; on a machine
# where systemd does not run (a container, a CI machine) this registers
# them now, with systemd's own tool, after mounting binfmt_misc where it is
# not mounted. Does nothing when both are registered. Run it as root.
set -eu
dir=/proc/sys/fs/binfmt_misc
registered() { [ -e "$dir/qemu-aarch64" ] && [ -e "$dir/qemu-arm" ]; }
registered && exit 0
[ -e "$dir/register" ] || mount -t binfmt_misc binfmt_misc "$dir"
/usr/lib/systemd/systemd-binfmt /usr/lib/binfmt.d/qemu-aarch64.conf /usr/lib/binfmt.d/qemu-arm.conf
registered || { echo "qemu-user's handlers for aarch64 and arm could not be registered" >&2; exit 1; }
