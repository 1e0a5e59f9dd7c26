#!/usr/bin/env bash
# Makes, once, a minimal Debian 12 root for ARCH (amd64 or arm64) in ROOT: debootstrap's minbase with
# only python3 and python3-venv added, as on a bare server (no compiler, no -dev package, no
# CharLS). An arm64 root runs under qemu-user-static. Built beside ROOT and renamed when complete,
# so an interrupted run leaves nothing that looks finished.
#   bare-root.sh ARCH ROOT
set -euo pipefail
arch=$1 root=$2
[[ -x $root/usr/bin/python3 ]] && exit 0
mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
mirror=${mirror:-http://deb.debian.org/debian}
partial=$root.partial
rm -rf "$partial" && mkdir -p "$(dirname "$root")"
debootstrap --arch="$arch" --variant=minbase bookworm "$partial" "$mirror" >"$partial.log" 2>&1 ||
  { tail -20 "$partial.log"; exit 1; }
cp /etc/resolv.conf "$partial/etc/resolv.conf"
chroot "$partial" apt-get install -y --no-install-recommends python3 python3-venv >>"$partial.log" 2>&1 ||
  { tail -20 "$partial.log"; exit 1; }
chroot "$partial" apt-get clean
rm -f "$partial.log" && mv "$partial" "$root"
