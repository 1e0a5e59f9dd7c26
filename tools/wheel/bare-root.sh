#!/usr/bin/env bash
# Makes, once, a minimal Debian 12 root for ARCH (amd64 or arm64) in ROOT: debootstrap's minbase with
# only the PACKAGEs added (none: not even Python), as on a bare server (no compiler, no -dev package,
# no CharLS). A foreign root is unpacked here and configured under emulation (in-root.sh). Built
# beside ROOT and renamed when complete, so an interrupted run leaves nothing that looks finished.
#   bare-root.sh ARCH ROOT [PACKAGE...]
set -euo pipefail
arch=$1 root=$2
shift 2
here=$(dirname "$0")
[[ -d $root ]] && exit 0
mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
mirror=${mirror:-http://deb.debian.org/debian}
partial=$root.partial log=$root.log
rm -rf "$partial" && mkdir -p "$(dirname "$root")"
fail() { tail -20 "$log"; exit 1; }
if [[ $arch == "$(dpkg --print-architecture)" ]]; then
  debootstrap --variant=minbase bookworm "$partial" "$mirror" >"$log" 2>&1 || fail
else
  debootstrap --arch="$arch" --foreign --variant=minbase bookworm "$partial" "$mirror" >"$log" 2>&1 || fail
  DEBOOTSTRAP_DIR=/debootstrap "$here/in-root.sh" "$arch" "$partial" /debootstrap/debootstrap --second-stage \
    >>"$log" 2>&1 || fail
fi
cp /etc/resolv.conf "$partial/etc/resolv.conf"
if (($#)); then
  # apt's downloads run as root: its own user cannot be switched to under proot.
  "$here/in-root.sh" "$arch" "$partial" apt-get -o APT::Sandbox::User=root install -y --no-install-recommends \
    "$@" >>"$log" 2>&1 || fail
  "$here/in-root.sh" "$arch" "$partial" apt-get clean
fi
rm -f "$log" && mv "$partial" "$root"
