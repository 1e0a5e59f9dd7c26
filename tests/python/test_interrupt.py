"""Ctrl-C during a long call: the call raises KeyboardInterrupt soon after, and the module stays usable."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

# Runs the call once to its end (on a volume grown until that takes a second), then again with SIGINT sent while it runs; prints the
# uninterrupted duration, the delay from the signal to KeyboardInterrupt, and whether encode,
# decode, pack and unpack still give correct results afterwards.
CHILD = textwrap.dedent("""
    import os, signal, sys, threading, time
    import numpy as np
    import qelvo
    sys.path.insert(0, sys.argv[1])
    from dicom_fixtures import dicom_file

    def workload(name, slices):
        rng = np.random.default_rng(0)
        smooth = rng.normal(1000, 200, (slices, 64, 64)).repeat(8, 1).repeat(8, 2)
        volume = np.clip(smooth + rng.normal(0, 30, smooth.shape), 0, 4095).astype(np.uint16)
        files = [(str(z), dicom_file(volume[z], position=(0, 0, z))) for z in range(slices)]
        if name == "encode":
            return volume, files, lambda: qelvo.encode(volume)
        if name == "decode":
            data = qelvo.encode(volume)
            return volume, files, lambda: qelvo.decode(data)
        if name == "pack_dicom":
            return volume, files, lambda: qelvo.pack_dicom(files)
        archive = qelvo.pack_dicom(files)[0]
        return volume, files, lambda: qelvo.unpack_dicom(archive)

    # Large enough to run for a second whatever the machine's speed.
    slices = 4
    while True:
        volume, files, call = workload(sys.argv[2], slices)
        start = time.perf_counter()
        call()
        duration = time.perf_counter() - start
        if duration >= 1.0 or slices >= 512:
            break
        slices *= 2

    # A shell starting this in the background may have set SIGINT to be ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sent = []
    def interrupt():
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Timer(min(0.5, duration / 4), interrupt).start()
    try:
        call()
        delay = None
    except KeyboardInterrupt:
        delay = time.perf_counter() - sent[0]
    small = volume[:3, :40, :40]
    print(duration, delay, np.array_equal(qelvo.decode(qelvo.encode(small)), small),
          qelvo.unpack_dicom(qelvo.pack_dicom(files[:2])[0]) == files[:2])
""")


@pytest.mark.parametrize("call", ["encode", "decode", "pack_dicom", "unpack_dicom"])
def test_ctrl_c_stops_a_long_call_soon(call):
    tests = str(Path(__file__).resolve().parent)
    done = subprocess.run([sys.executable, "-c", CHILD, tests, call], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    duration, delay, coded, packed = done.stdout.split()
    assert delay != "None", f"{call} ran to its end ({duration} s) without raising KeyboardInterrupt"
    # Generous bounds: the point is that the call stops well before its end, not how fast.
    assert float(delay) < min(2.0, float(duration) / 3), (duration, delay)
    assert (coded, packed) == ("True", "True")
