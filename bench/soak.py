"""Soak run: random encode, decode, pack_dicom, unpack_dicom and entry-by-entry restores from four
threads for a while, on real volumes and DICOM files and on damaged copies of their containers and
archives. Every result is checked (valid inputs come back exactly; damaged ones raise the
documented exception or come back exactly, never anything else) and the process's RSS is sampled,
to show whether memory grows. Not part of the tests.

    python3 bench/soak.py [--minutes 30] [--threads 4] [--seed 0]

Inputs: ../shared/corpus/train/*.npy (volumes larger than 2 M samples are cut to their first
slices, so that one call stays short) and ../shared/corpus/dicom. Prints one line per tenth of
the run and a summary: calls and checks per kind, RSS at 10 %, 50 % and 100 % of the run, and the
slope of RSS over the second half. Exits 1 when any check failed."""

import argparse
import collections
import hashlib
import random
import re
import sys
import threading
import time
from pathlib import Path

import numpy as np

import qelvo

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
import corpus  # noqa: E402  (the one corpus locator of tests and benchmarks)

CORPUS = corpus.CORPUS
MAX_SAMPLES = 2_000_000
MAX_SERIES_FILES = 40


def rss_mib():
    return int(re.search(r"VmRSS:\s*(\d+)", Path("/proc/self/status").read_text()).group(1)) / 1024


def load_volumes():
    volumes = []
    for path in sorted((CORPUS / "train").glob("*.npy")):
        volume = np.load(path)
        if volume.ndim == 2:
            volume = volume[None]
        keep = max(1, MAX_SAMPLES // (volume.shape[1] * volume.shape[2]))
        volumes.append((path.name, np.ascontiguousarray(volume[:keep])))
    return volumes


def load_dicom():
    paths = corpus.dicom_paths()
    return [(str(p.relative_to(CORPUS)), p.read_bytes()) for p in paths]


def damaged(data, rng):
    """A copy of `data` with a few bytes flipped, a piece cut off, or a range zeroed."""
    data = bytearray(data)
    how = rng.randrange(3)
    if how == 0:
        for _ in range(rng.randint(1, 4)):
            data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
    elif how == 1:
        del data[rng.randrange(len(data)):]
    else:
        start = rng.randrange(len(data))
        data[start:start + rng.randint(1, 64)] = bytes(min(64, len(data) - start))
    return bytes(data)


class Soak:
    def __init__(self, volumes, dicom, seconds):
        self.volumes, self.dicom, self.deadline = volumes, dicom, time.monotonic() + seconds
        self.containers = {name: qelvo.encode(volume) for name, volume in volumes}
        self.digests = {name: hashlib.sha256(data).digest() for name, data in dicom}
        self.lock = threading.Lock()
        self.calls = collections.Counter()
        self.failures = []

    def fail(self, what):
        with self.lock:
            self.failures.append(what)
            if len(self.failures) <= 20:
                print("FAILED:", what, flush=True)

    def count(self, kind):
        with self.lock:
            self.calls[kind] += 1

    def series(self, rng):
        chosen = rng.sample(self.dicom, rng.randint(1, min(MAX_SERIES_FILES, len(self.dicom))))
        return [(name, damaged(data, rng) if rng.random() < 0.1 else data) for name, data in chosen]

    def encode_decode(self, rng):
        name, volume = rng.choice(self.volumes)
        first = rng.randrange(volume.shape[0])
        part = volume[first:first + rng.randint(1, 8)]
        options = {"slab": rng.choice([1, 2, 16, 65535]), "stripe": rng.choice([1, 64, 65535]),
                   "threads": rng.choice([None, 1, 2])}
        container = qelvo.encode(part, **options)
        back = qelvo.decode(container, threads=rng.choice([None, 1, 2]))
        if back.dtype != part.dtype or not np.array_equal(back, part):
            self.fail(f"encode/decode of {name}[{first}:] with {options} does not round-trip")
        self.count("encode+decode")

    def decode_damaged(self, rng):
        name, volume = rng.choice(self.volumes)
        data = damaged(self.containers[name], rng)
        try:
            back = qelvo.decode(data, verify=rng.random() < 0.8)
        except ValueError:
            self.count("damaged decode: ValueError")
            return
        if back.dtype != volume.dtype or not np.array_equal(back, volume):
            self.fail(f"a damaged container of {name} decoded to other samples")
        self.count("damaged decode: same samples")

    def pack_unpack(self, rng):
        files = self.series(rng)
        archive, report = qelvo.pack_dicom(files, zstd_level=rng.choice([1, 3, 19]))
        if report["instances"] != len(files):
            self.fail(f"pack report counts {report['instances']} instances for {len(files)}")
        if qelvo.unpack_dicom(archive) != files:
            self.fail("unpack_dicom does not give back the packed files")
        self.count("pack+unpack")
        return files, archive

    def unpack_damaged(self, rng):
        files, archive = self.pack_unpack(rng)
        data = damaged(archive, rng)
        try:
            restored = qelvo.unpack_dicom(data)
            if restored != files:
                self.fail("a damaged archive unpacked to other files")
            self.count("damaged unpack: same files")
        except RuntimeError:
            self.count("damaged unpack: RuntimeError")
        try:
            outcomes = qelvo.restore_entries(data)
        except RuntimeError:
            self.count("damaged restore_entries: RuntimeError")
            return
        if len(outcomes) != len(files):
            self.fail(f"restore_entries gives {len(outcomes)} entries for {len(files)} files")
            return
        for (name, contents), (restored_name, restored, reason) in zip(files, outcomes):
            if restored is None and not isinstance(reason, str):
                self.fail(f"restore_entries gives neither contents nor a reason for {name!r}")
            elif restored is not None and restored != contents:
                self.fail(f"restore_entries restores {restored_name!r} with other bytes")
        self.count("damaged restore_entries: per entry")

    def worker(self, seed):
        rng = random.Random(seed)
        kinds = [self.encode_decode, self.decode_damaged, self.pack_unpack, self.unpack_damaged]
        while time.monotonic() < self.deadline:
            call = rng.choice(kinds)
            try:
                call(rng)
            except Exception as error:  # anything undocumented is a failed check
                self.fail(f"{call.__name__}: {type(error).__name__}: {error}")


def summary(samples, duration):
    def at(fraction):
        t = fraction * duration
        return min(samples, key=lambda s: abs(s[0] - t))[1]

    half = [s for s in samples if s[0] >= duration / 2]
    t, r = np.array([s[0] for s in half]), np.array([s[1] for s in half])
    slope = np.polyfit(t / 60, r, 1)[0] if len(half) > 2 else float("nan")
    return at(0.1), at(0.5), at(1.0), max(s[1] for s in samples), slope


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    if not (CORPUS / "train").is_dir() or not (CORPUS / "dicom").is_dir():
        sys.exit(f"the corpus is not at {CORPUS}")
    volumes, dicom = load_volumes(), load_dicom()
    seconds = args.minutes * 60
    soak = Soak(volumes, dicom, seconds)
    print(f"{len(volumes)} volumes, {len(dicom)} DICOM files; {args.threads} threads for {args.minutes:g} min; "
          f"RSS at start {rss_mib():.0f} MiB", flush=True)
    workers = [threading.Thread(target=soak.worker, args=(args.seed * 1000 + i,)) for i in range(args.threads)]
    start = time.monotonic()
    for worker in workers:
        worker.start()
    samples, next_report = [], 0.1
    while any(worker.is_alive() for worker in workers):
        time.sleep(1)
        elapsed = time.monotonic() - start
        samples.append((elapsed, rss_mib()))
        if elapsed >= next_report * seconds:
            with soak.lock:
                calls = sum(soak.calls.values())
            print(f"{elapsed / 60:6.1f} min  RSS {samples[-1][1]:6.0f} MiB  {calls} calls  "
                  f"{len(soak.failures)} failed", flush=True)
            next_report += 0.1
    for worker in workers:
        worker.join()
    duration = time.monotonic() - start
    at10, at50, at100, peak, slope = summary(samples, duration)
    print("\ncalls:")
    for kind, n in sorted(soak.calls.items()):
        print(f"  {kind:36} {n:7}")
    print(f"RSS: {at10:.0f} MiB at 10 %, {at50:.0f} MiB at 50 %, {at100:.0f} MiB at 100 % (peak {peak:.0f} MiB); "
          f"slope over the second half {slope:+.2f} MiB/min")
    print(f"failed checks: {len(soak.failures)}")
    sys.exit(1 if soak.failures else 0)


if __name__ == "__main__":
    main()
