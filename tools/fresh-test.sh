#!/usr/bin/env bash
# Runs the two commands of the README's Set-up block as root on a bare Debian 12: each in its own copy
# of debootstrap's minbase root with nothing added (bare-root.sh, made once into CACHE), with the
# project cloned from SOURCE's last commit into /work/qelvo and SHARED copied beside it. Each command
# runs twice, from bare and again (a re-run only rebuilds what changed), and every run prints its
# time and the tail of its output (whole logs in SOURCE/build/fresh-test). A failed root is kept
# for a look inside until the next run.
#   fresh-test.sh SOURCE SHARED CACHE
set -euo pipefail
source=$1 shared=$2 cache=$3
arch=$(dpkg --print-architecture)
bare=$cache/bookworm-minbase-$arch-bare root=$cache/fresh-root logs=$source/build/fresh-test
"$(dirname "$0")/wheel/bare-root.sh" "$arch" "$bare"
# The block's lines, comments dropped.
mapfile -t commands < <(awk '/^## Set-up/ { s = 1 } s && /^```/ { if (b) exit; b = 1; next }
  b { sub(/ *#.*/, ""); print }' "$source/README.md")
((${#commands[@]} == 2)) || { echo "the README's Set-up block should hold two commands: ${commands[*]}"; exit 1; }

unmount() { mountpoint -q "$root/proc" && umount -R "$root/proc" "$root/sys" "$root/dev" || true; }
trap unmount EXIT
mkdir -p "$logs"
TIMEFORMAT='%0R s wall-clock, %0U s user + %0S s system CPU'
for command in "${commands[@]}"; do
  unmount && rm -rf --one-file-system "$root"
  cp -a "$bare" "$root"
  git clone --quiet "$source" "$root/work/qelvo"
  cp -a "$shared" "$root/work/shared"
  cp /etc/resolv.conf "$root/etc/"
  # pip inside the root reaches the package index as this machine does, trusting the same authorities.
  [[ -e /etc/pip.conf ]] && cp /etc/pip.conf "$root/etc/"
  cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
  mkdir -p "$root/etc/ssl/certs" && cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/"
  # Orthanc's tests need /proc; Python's multiprocessing needs /dev/shm.
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys" && mount --make-rslave "$root/sys"
  mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev"
  for run in "from bare" "again"; do
    log=$logs/${command//[^a-z]/_}-${run// /_}.log
    echo "== # $command    ($run)"
    status=0
    { time chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      LANG=C.UTF-8 CMAKE_BUILD_PARALLEL_LEVEL=2 /bin/sh -c "cd /work/qelvo && $command" >"$log" 2>&1 || status=$?; } 2>&1
    tail -n 15 "$log"
    ((status == 0)) || { echo "== failed ($status): the root is kept in $root"; exit 1; }
  done
done
unmount && rm -rf --one-file-system "$root"
