#!/usr/bin/env bash
# Installs the wheel of WHEEL_DIR with pip into a fresh virtual environment inside the minimal root
# ROOT of Debian architecture ARCH (bare-root.sh) and there runs `qelvo --version`, an encode/decode
# round trip of a volume and a pack/unpack of pydicom's DICOM test files (among them JPEG-LS and RLE
# files, transcoded), byte for byte. The container and the archive written there must equal those
# that HOST_PYTHON's qelvo (the source build) writes from the same input.
#   test-bare-root.sh ARCH ROOT WHEEL_DIR HOST_PYTHON [CORPUS_DIR]
set -euo pipefail
arch=$1 root=$2 wheels=$3 host_python=$4 corpus=${5:-}
test=$root/qelvo-test
rm -rf "$test" && mkdir -p "$test/wheels" "$test/dicom"
cp "$wheels"/*.whl "$test/wheels/"
# pip inside the root reaches the same package index as the build machine's.
[[ -e /etc/pip.conf ]] && cp /etc/pip.conf "$root/etc/pip.conf"
mkdir -p "$root/etc/ssl/certs" && cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/"

dicom=$("$host_python" -c 'import pathlib, pydicom.data as d; print(pathlib.Path(d.get_testdata_file("CT_small.dcm")).parent)')
cp "$dicom"/*.dcm "$test/dicom/"
volume=$(ls "$corpus"/train/ct_small_pydicom.npy 2>/dev/null || true)
if [[ -n $volume ]]; then cp "$volume" "$test/volume.npy"; else
  "$host_python" -c 'import numpy as np, sys; np.save(sys.argv[1], (np.arange(3 * 96 * 80) * 37 % 4096).astype(np.uint16).reshape(3, 96, 80))' "$test/volume.npy"
fi
(cd "$test" && "$host_python" -m qelvo encode volume.npy -o host.qvo >/dev/null &&
  "$host_python" -m qelvo pack dicom -o host.qvd >/dev/null)

cat >"$test/check.sh" <<'CHECK'
set -eu
cd /qelvo-test
python3 -m venv venv
venv/bin/pip install --quiet --disable-pip-version-check --find-links wheels qelvo 2>&1 | grep -v "^WARNING: Location" || true
venv/bin/python -c 'import platform, qelvo, sys; print("installed", qelvo.__file__, "on Python", sys.version.split()[0], platform.machine())'
venv/bin/qelvo --version
venv/bin/qelvo encode volume.npy -o root.qvo
venv/bin/qelvo decode root.qvo -o decoded.npy
venv/bin/python -c 'import numpy as np; a, b = np.load("volume.npy"), np.load("decoded.npy"); assert a.dtype == b.dtype and np.array_equal(a, b); print("round trip: equal,", a.shape, a.dtype)'
venv/bin/qelvo pack dicom -o root.qvd --json | venv/bin/python -c 'import json, sys; r = json.loads(sys.stdin.read()); assert r["transcoded"], r; print("packed", r["instances"], "files:", r["coded"], "coded,", r["transcoded"], "transcoded")'
venv/bin/qelvo unpack root.qvd -o restored
diff -r dicom restored && echo "unpack: every file identical"
CHECK
"$(dirname "$0")/in-root.sh" "$arch" "$root" /bin/sh /qelvo-test/check.sh
cmp "$test/host.qvo" "$test/root.qvo" && echo "container: identical to the source build's"
cmp "$test/host.qvd" "$test/root.qvd" && echo "archive: identical to the source build's"
rm -rf "$test"
