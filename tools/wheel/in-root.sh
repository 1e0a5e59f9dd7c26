#!/usr/bin/env bash
# Runs a command inside the root filesystem ROOT of Debian architecture ARCH: by chroot for this
# machine's architecture, else by proot with qemu-user-static (root's own id faked), which needs
# no binfmt_misc registration.
#   in-root.sh ARCH ROOT COMMAND...
set -euo pipefail
arch=$1 root=$2
shift 2
if [[ $arch == "$(dpkg --print-architecture)" ]]; then exec chroot "$root" "$@"; fi
declare -A qemu=([arm64]=aarch64 [amd64]=x86_64)
exec proot -q "qemu-${qemu[$arch]}-static" -0 -r "$root" -w / "$@"
