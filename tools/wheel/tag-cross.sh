#!/usr/bin/env bash
# Tags cross-built wheels for PLATFORM (e.g. manylinux_2_17_aarch64) and moves them into DIR.
# auditwheel repairs only wheels of this machine's architecture, but it shows any: the wheel must be
# consistent with a manylinux tag no newer than PLATFORM's, which also means it needs no library
# outside that policy (every library is linked statically, there is nothing to vendor).
#   tag-cross.sh PLATFORM DIR WHEEL...
set -euo pipefail
platform=$1 dir=$2
shift 2
wanted=$(cut -d_ -f3 <<<"$platform") arch=$(cut -d_ -f4- <<<"$platform")
python=${PYTHON:-python3}
tags=$platform
# pip before 20.3 knows glibc 2.17's tag by its older name only.
[[ $wanted == 17 ]] && tags+=.manylinux2014_$arch
for built in "$@"; do
  # pip named it for this machine: first the plain tag of its own architecture, for auditwheel.
  wheel=$(dirname "$built")/$("$python" -m wheel tags --remove --platform-tag "linux_$arch" "$built")
  shown=$(auditwheel show "$wheel" 2>&1 | tr '\n' ' ')
  reached=$(grep -oE 'platform tag: "manylinux_2_[0-9]+_' <<<"$shown" | grep -oE '[0-9]+_$' | tr -d _ || true)
  if [[ -z $reached ]] || ((reached > wanted)); then echo "$wheel is not $platform: $shown" >&2; exit 1; fi
  mv "$(dirname "$wheel")/$("$python" -m wheel tags --remove --platform-tag "$tags" "$wheel")" "$dir/"
done
