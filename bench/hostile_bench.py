"""Time and peak memory of `qelvo pack` (transcoding, as by default) of a folder holding one crafted
compressed file, and of `qelvo unpack` of its archive: frames that declare 65535 x 65535 16-bit samples behind 16 KB of random scan bytes
(JPEG-LS, JPEG Lossless, RLE; Rows and Columns matching the frame header or not) and a valid
JPEG-LS file of 1, 4 or 16 constant 8192 x 8192 frames in about 2 KB each (tests/python/hostile_fixtures.py).
Each pack runs as a child process whose own peak resident set is read from wait4; the file must be
stored whole and come back byte for byte. The target: at most 2 s and 500 MB each.

    python bench/hostile_bench.py [--qelvo PATH] [--limit-gb N]

--qelvo runs another installation's command (to measure a build from before a change); --limit-gb
caps each child's address space, so that a pack that would take more memory than the machine has
fails instead of bringing it down (default 12).
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TESTS = Path(__file__).resolve().parents[1] / "tests" / "python"
sys.path.insert(0, str(TESTS))
from hostile_fixtures import constant_jpeg_ls_file, crafted_files  # noqa: E402

import qelvo  # noqa: E402
from machine import processor  # noqa: E402

TARGET_SECONDS, TARGET_MB = 2.0, 500


def run_child(command, arguments, limit_bytes):
    """Runs `command arguments...`: (seconds, peak MB, exit status, output)."""

    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (limit_bytes, limit_bytes))

    start = time.perf_counter()
    child = subprocess.Popen([*command, *map(str, arguments)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             preexec_fn=cap)
    output = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    return seconds, usage.ru_maxrss / 1024, child.returncode, output.decode(errors="replace")


def reason_of(output):
    """The reason the file was stored whole under, from the --json document."""
    for line in output.splitlines():
        if line.startswith("{"):
            grouped = json.loads(line).get("stored_whole") or {}
            return "; ".join(grouped) or "coded"
    return output.strip().splitlines()[-1] if output.strip() else "?"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qelvo", help="the qelvo command to run (default: this interpreter's package)")
    parser.add_argument("--limit-gb", type=float, default=12.0, help="address-space limit of each pack (GB)")
    args = parser.parse_args()
    command = [args.qelvo] if args.qelvo else [sys.executable, "-m", "qelvo"]
    files = crafted_files()
    for frames in (1, 4, 16):
        constant = constant_jpeg_ls_file(frames=frames)
        if constant is not None:
            files["jpeg_ls_constant_8192" + (f"_x{frames}" if frames > 1 else "")] = constant
    limit = int(args.limit_gb * 1e9)
    print(f"processor: {processor()}; qelvo: {' '.join(command)}; address-space limit {args.limit_gb:g} GB")
    print(f"{'file':<26} {'bytes':>7} {'pack s':>7} {'peak MB':>8} {'unpack s':>8} {'peak MB':>8}  {'exact':<5}  reason")
    failures = 0
    for name, data in files.items():
        with tempfile.TemporaryDirectory() as work:
            folder = Path(work, "in")
            folder.mkdir()
            (folder / f"{name}.dcm").write_bytes(data)
            archive = Path(work, "a.qvd")
            seconds, peak, status, output = run_child(command, ["pack", folder, "-o", archive, "--json", "-v"], limit)
            reason = reason_of(output) if status == 0 else f"exit {status}: {output.strip().splitlines()[-1:]}"
            out = Path(work, "out")
            back_seconds, back_peak, back_status, _ = run_child(command, ["unpack", archive, "-o", out, "-q"], limit)
            exact = status == back_status == 0 and (out / f"{name}.dcm").read_bytes() == data
            print(f"{name:<26} {len(data):>7} {seconds:>7.2f} {peak:>8.0f} {back_seconds:>8.2f} {back_peak:>8.0f}  "
                  f"{'yes' if exact else 'NO':<5}  {reason}")
            failures += not exact or max(seconds, back_seconds) > TARGET_SECONDS or max(peak, back_peak) > TARGET_MB
    print(f"{failures} of {len(files)} outside the target (pack and unpack each {TARGET_SECONDS:g} s, {TARGET_MB} MB, "
          "byte for byte)")


if __name__ == "__main__":
    main()
