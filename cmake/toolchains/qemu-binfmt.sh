#!/bin/sh
# Lets the kernel run the programs of the aarch64 and armhf builds through
# qemu-user, as their tests need: qemu-user-binfmt installs the handlers'
# definitions for systemd, which registers them at boot; on a machine
# where systemd does not run (a container, a CI machine) this registers
# them now, after mounting binfmt_misc where it is not mounted: with
# systemd's own tool where it is installed, else by writing each
# definition to the kernel's register file as that tool does. Does nothing
# when both are registered. Run it as root.
set -eu
dir=/proc/sys/fs/binfmt_misc
confs="/usr/lib/binfmt.d/qemu-aarch64.conf /usr/lib/binfmt.d/qemu-arm.conf"
registered() { [ -e "$dir/qemu-aarch64" ] && [ -e "$dir/qemu-arm" ]; }
[ -e "$dir/register" ] || mount -t binfmt_misc binfmt_misc "$dir"
registered && exit 0
if [ -x /usr/lib/systemd/systemd-binfmt ]; then
  # shellcheck disable=SC2086 # two paths without spaces
  /usr/lib/systemd/systemd-binfmt $confs
else
  for conf in $confs; do
    name=$(basename "$conf" .conf)
    [ -e "$dir/$name" ] && continue
    # one definition a write; read -r keeps the \x escapes for the kernel
    grep -v '^[#;]' "$conf" | grep -v '^$' | while IFS= read -r line; do
      printf '%s\n' "$line" >"$dir/register"
    done
  done
fi
registered || { echo "qemu-user's handlers for aarch64 and arm could not be registered" >&2; exit 1; }
