"""The DICOM archive in use: speed, size, salvage, random access, memory and threads.

    python3 bench/archive_bench.py [--slices 300] [--parts throughput,salvage,cut,access,memory,threads]
                                   [--flips 200] [--python PYTHON]   (needs imagecodecs, as make compare does)

throughput  packs and unpacks each series in memory: MB/s both ways, the archive size beside
            zstd -19 of the same files, and the peak memory of each direction (in a fresh process,
            beside the peak before the call: the interpreter with the inputs, or the archive, loaded).
            Series: the corpus DICOM files (when ../shared/corpus/dicom is present), a synthetic
            CT-like series of 512x512 slices written with pydicom, and the same slices dealt to
            three series.
salvage     flips one bit at each of --flips random positions of the archive of the CT-like series
            (with three reports stored whole beside it), and 20 more in each of the small sections
            (tables, metadata, stored frames, stack headers), and counts the files restore_entries
            loses, by where the flip landed; a flip in a tile stream may cost at most that tile's
            files, one in a stored frame at most that file.
            Every tenth flip in a tile stream, and every flip elsewhere, restores every file; the
            others restore the files of the damaged tile and one file elsewhere (the other tiles'
            bytes are those of the intact archive), which is ten times quicker.
cut         the same archive cut at 50, 80, 95 and 99 % of its length: the files restored beside
            those whose entry, metadata frame and tiles (or stored frame) lie before the cut.
access      one file of the series restored alone (restore_entries with names) against all of them.
memory      `qelvo pack` and `qelvo unpack` of 1 and of 8 CT-like series of --slices files on disk:
            peak resident memory of the command (--python picks the interpreter, to measure another
            build).
threads     `qelvo pack` and `qelvo unpack` of 20 series of 20 files 256x256, on one processor
            (taskset) and on two."""

import argparse
import collections
import hashlib
import io
import os
import pickle
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import imagecodecs
import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

import qelvo

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
import corpus  # noqa: E402  (the one corpus locator of tests and benchmarks)

# Run in a fresh process: prints the call's seconds, the peak RSS before it (interpreter and
# what it reads) and the peak after it, in KiB. The peak is VmHWM, which starts afresh at exec
# (ru_maxrss would keep the parent's peak). Unpacking is checked against the SHA-256 of each
# input file, so that the inputs themselves are not held beside the restored files.
MEASURE = """
import hashlib, pickle, re, sys, time, qelvo
peak = lambda: int(re.search(r"VmHWM:\\s*(\\d+)", open("/proc/self/status").read()).group(1))
if sys.argv[2] == "pack":
    files = pickle.load(open(sys.argv[1], "rb"))
    before, start = peak(), time.perf_counter()
    archive, report = qelvo.pack_dicom(files)
    seconds = time.perf_counter() - start
    open(sys.argv[3], "wb").write(archive)
else:
    digests = pickle.load(open(sys.argv[1] + ".sha256", "rb"))
    archive = open(sys.argv[3], "rb").read()
    before, start = peak(), time.perf_counter()
    restored = qelvo.unpack_dicom(archive)
    seconds = time.perf_counter() - start
    assert [(name, hashlib.sha256(data).digest()) for name, data in restored] == digests
print(seconds, before, peak())
"""


def ct_like_series(slices, series_count=1, size=512):
    """Smooth anatomy-like blobs with noise, 12-bit values in int16, one file per slice; the
    slices are dealt to `series_count` series in turn (one stack each)."""
    rng = np.random.default_rng(0)
    y, x = np.mgrid[-1 : 1 : size * 1j, -1 : 1 : size * 1j]
    series_uids, files = [generate_uid() for _ in range(series_count)], []
    for z in range(slices):
        t = z / max(1, slices - 1)
        body = (x**2 / 0.8 + y**2 / 0.6) < 1
        organ = ((x - 0.2 * np.sin(3 * t)) ** 2 + (y + 0.1) ** 2) < 0.1 + 0.05 * t
        image = np.where(body, 1000 + 40 * np.sin(8 * x + 5 * t), 0) + np.where(organ, 300, 0)
        image = (image + rng.normal(0, 12, image.shape)).clip(0, 4095).astype(np.int16)
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
        meta.MediaStorageSOPInstanceUID = generate_uid()
        meta.TransferSyntaxUID = ExplicitVRLittleEndian
        ds = Dataset()
        ds.file_meta = meta
        ds.SOPClassUID, ds.SOPInstanceUID = meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID
        ds.Modality, ds.SeriesInstanceUID, ds.InstanceNumber = "CT", series_uids[z % series_count], z + 1
        ds.ImagePositionPatient, ds.ImageOrientationPatient = [0, 0, float(z)], [1, 0, 0, 0, 1, 0]
        ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
        ds.Rows, ds.Columns, ds.BitsAllocated, ds.BitsStored, ds.HighBit = size, size, 16, 12, 11
        ds.PixelRepresentation, ds.PixelData = 1, image.tobytes()
        out = io.BytesIO()
        pydicom.dcmwrite(out, ds, enforce_file_format=True)
        files.append((f"ct{z % series_count}/{z:04d}.dcm", out.getvalue()))
    return files


def zstd19(files):
    return len(imagecodecs.zstd_encode(b"".join(b for _, b in files), level=19))


def measure(name, files):
    with tempfile.TemporaryDirectory() as folder:
        listing, archive = Path(folder) / "files.pickle", Path(folder) / "archive.qvd"
        listing.write_bytes(pickle.dumps(files))
        digests = [(name, hashlib.sha256(data).digest()) for name, data in files]
        Path(f"{listing}.sha256").write_bytes(pickle.dumps(digests))
        runs = {}
        for direction in ("pack", "unpack"):
            out = subprocess.check_output([sys.executable, "-c", MEASURE, str(listing), direction, str(archive)])
            seconds, before_kb, peak_kb = out.split()
            runs[direction] = (float(seconds), int(before_kb) / 1024, int(peak_kb) / 1024)
        size = archive.stat().st_size
    total = sum(len(b) for _, b in files)
    z = zstd19(files)
    print(f"{name:24} {len(files):6} files {total / 1e6:9.1f} MB -> {size / 1e6:8.2f} MB "
          f"(zstd -19: {z / 1e6:8.2f} MB)  "
          f"pack {total / 1e6 / runs['pack'][0]:6.1f} MB/s peak {runs['pack'][2]:5.0f} MiB (from {runs['pack'][1]:4.0f})  "
          f"unpack {total / 1e6 / runs['unpack'][0]:6.1f} MB/s peak {runs['unpack'][2]:5.0f} MiB (from {runs['unpack'][1]:4.0f})  "
          f"target 2 x input + 100 MB: {(2 * total + 100e6) / 2**20:5.0f} MiB")


# The archive's layout, read here independently of the library: where each file's parts lie.


def layout(archive):
    """{"files": [(entry span, stored frame span or None, stack, first slice, frames)],
    "metadata": span, "tiles": {stack: [(first slice, slices, stream span)]}}; spans are
    (start, end) byte offsets in the archive."""
    (_, _, _, count, stack_count, table, table_length, meta, meta_length, stored, stored_length, _, _) = (
        struct.unpack_from("<IHHIIQQQQQQII", archive, 0))
    stacks = [struct.unpack_from("<QQ", archive, 72 + 16 * k) for k in range(stack_count)]
    files, at = [], table
    for _ in range(count):
        name_length = struct.unpack_from("<H", archive, at + 40)[0]
        kind_at = at + 42 + name_length
        if archive[kind_at] == 0:
            frame, length = struct.unpack_from("<QQ", archive, kind_at + 1)
            files.append(((at, kind_at + 17), (stored + frame, stored + frame + length), None, 0, 0))
            at = kind_at + 17
        else:
            stack, first, frames = struct.unpack_from("<III", archive, kind_at + 1)
            files.append(((at, kind_at + 55), None, stack, first, frames))
            at = kind_at + 55
    tiles = {}
    for k, (offset, _) in enumerate(stacks):
        slices, rows = struct.unpack_from("<II", archive, offset + 8)
        slab, stripe, tile_count, header_length = struct.unpack_from("<HHII", archive, offset + 32)
        packing = struct.unpack_from("<I", archive, offset + 108)[0]
        metadata = struct.unpack_from("<I", archive, offset + 112 + packing)[0]
        entries, area = offset + 116 + packing + metadata, offset + 44 + header_length
        stripes = -(-rows // stripe)
        tiles[k] = []
        for t in range(tile_count):
            start, length = struct.unpack_from("<QI", archive, entries + 20 * t)
            first = (t // stripes) * slab
            tiles[k].append((first, min(slab, slices - first), (area + start, area + start + length)))
        tiles[k].append((0, slices, (offset, area)))  # the container header: every slice
    return {"files": files, "metadata": (meta, meta + meta_length), "tiles": tiles}


def needed_tiles(plan, index):
    """The spans a coded file's slices need: its stack's header and the tiles holding them."""
    _, _, stack, first, frames = plan["files"][index]
    return [span for start, count, span in plan["tiles"][stack] if start < first + frames and first < start + count]


def where(plan, position):
    """What a byte of the archive belongs to, and the files that may lose by it."""
    for k, tiles in plan["tiles"].items():
        for start, count, (begin, end) in tiles:
            if begin <= position < end:
                kind = "stack header" if count and (begin, end) == tiles[-1][2] else "tile stream"
                holders = {i for i, f in enumerate(plan["files"]) if f[2] == k and f[3] < start + count and start < f[3] + f[4]}
                return kind, holders
    for i, (_, frame, _, _, _) in enumerate(plan["files"]):
        if frame and frame[0] <= position < frame[1]:
            return "stored frame", {i}
    if plan["metadata"][0] <= position < plan["metadata"][1]:
        return "metadata", {i for i, f in enumerate(plan["files"]) if f[2] is not None}
    return "header and tables", set(range(len(plan["files"])))


def small_sections(plan, size):
    """{kind: [(start, end)]} of every part of the archive but the tile streams."""
    spans = {"stored frame": [f[1] for f in plan["files"] if f[1] and f[1][1] > f[1][0]],
             "metadata": [plan["metadata"]],
             "stack header": [tiles[-1][2] for tiles in plan["tiles"].values()]}
    taken = sorted([span for kind in spans.values() for span in kind] +
                   [span for tiles in plan["tiles"].values() for _, _, span in tiles[:-1]])
    gaps, at = [], 0
    for start, end in taken:
        if start > at:
            gaps.append((at, start))
        at = max(at, end)
    if at < size:
        gaps.append((at, size))
    spans["header and tables"] = gaps
    return {kind: found for kind, found in spans.items() if found}


def lost(outcomes):
    return {i for i, (_, contents, _) in enumerate(outcomes) if contents is None}


def reports(count=3):
    """Text files stored whole beside a series, as an export holds them."""
    rng = np.random.default_rng(2)
    words = ["lesion", "contrast", "axial", "within", "normal", "limits", "mm", "no", "acute", "finding"]
    return [(f"reports/{k}.txt", " ".join(rng.choice(words, 8000)).encode()) for k in range(count)]


def salvage(files, flips):
    archive, _ = qelvo.pack_dicom(files)
    plan = layout(archive)
    rng = np.random.default_rng(1)
    # Uniform positions, then 20 in each small section, which uniform flips seldom reach.
    positions = [("uniform", int(p)) for p in rng.integers(0, len(archive), flips)]
    for kind, spans in sorted(small_sections(plan, len(archive)).items()):
        sizes = np.array([end - start for start, end in spans], dtype=float)
        for k in rng.choice(len(spans), 20, p=sizes / sizes.sum()):
            positions.append(("aimed", int(rng.integers(*spans[k]))))
    by_kind = collections.defaultdict(list)
    violations = 0
    start = time.perf_counter()
    names = [name for name, _ in files]
    for n, (how, position) in enumerate(positions):
        damaged = bytearray(archive)
        damaged[position] ^= 1 << int(rng.integers(0, 8))
        kind, may_lose = where(plan, position)
        if kind == "tile stream" and n % 10:
            other = int(rng.choice(sorted(set(range(len(files))) - may_lose)))
            chosen = sorted(may_lose | {other})
            outcomes = qelvo.restore_entries(bytes(damaged), names=[names[i] for i in chosen])
            failed = {chosen[j] for j in lost(outcomes)}
        else:
            failed = lost(qelvo.restore_entries(bytes(damaged)))
        violations += not failed <= may_lose
        by_kind[(how, kind)].append(len(failed))
    print(f"salvage: {len(positions)} single-bit flips in the archive of {len(files)} files ({len(archive) / 1e6:.1f} MB), "
          f"{time.perf_counter() - start:.0f} s; files lost per flip, by where it landed:")
    print(f"  {'flips':8} {'landed in':18} {'count':>6} {'none':>6} {'1':>6} {'2-32':>6} {'>32':>6} {'max':>6} {'mean':>7}")
    for (how, kind), counts in sorted(by_kind.items(), key=lambda item: (item[0][0] != "uniform", item[0][1])):
        bins = [sum(c == 0 for c in counts), sum(c == 1 for c in counts), sum(2 <= c <= 32 for c in counts),
                sum(c > 32 for c in counts)]
        print(f"  {how:8} {kind:18} {len(counts):6} " + " ".join(f"{b:6}" for b in bins)
              + f" {max(counts):6} {np.mean(counts):7.2f}")
    print(f"  flips that cost a file outside what they touched: {violations}")


def cut(files):
    archive, _ = qelvo.pack_dicom(files)
    plan = layout(archive)
    print(f"cut: the archive of {len(files)} files ({len(archive) / 1e6:.1f} MB) cut short")
    print(f"  {'kept':>6} {'restored':>9} {'expected':>9} {'missing':>8}")
    for fraction in (0.5, 0.8, 0.95, 0.99):
        length = int(len(archive) * fraction)
        outcomes = qelvo.restore_entries(archive[:length])
        restored = {i for i, (_, contents, _) in enumerate(outcomes) if contents is not None}
        expected = set()
        for i, (entry, frame, stack, _, _) in enumerate(plan["files"]):
            spans = [entry, frame] if frame else [entry, plan["metadata"], *needed_tiles(plan, i)]
            if all(end <= length for _, end in spans):
                expected.add(i)
        print(f"  {fraction:6.0%} {len(restored):9} {len(expected):9} {len(expected - restored):8}")


def access(files):
    archive, _ = qelvo.pack_dicom(files)
    name = files[len(files) // 2][0]
    def best(call):
        times = []
        for _ in range(3):
            start = time.perf_counter()
            call()
            times.append(time.perf_counter() - start)
        return min(times)
    one = best(lambda: qelvo.restore_entries(archive, names=[name]))
    every = best(lambda: qelvo.restore_entries(archive))
    print(f"access: one file of {len(files)} restored alone in {one:.2f} s, all of them in {every:.2f} s "
          f"(ratio {one / every:.3f}; target at most 0.2)")


def write_tree(folder, files):
    for name, data in files:
        path = Path(folder, name)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


# Runs a command from a fresh interpreter and prints its exit status, seconds and peak resident
# KiB. The peak a child reports counts what it was forked from, so the command is started from this
# small process, not from the benchmark, which holds the series it wrote.
TRAMPOLINE = """
import os, subprocess, sys, time
start = time.perf_counter()
process = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
_, status, usage = os.wait4(process.pid, 0)
print(status, time.perf_counter() - start, usage.ru_maxrss)
"""


def run_measured(command, cpus=None):
    """(seconds, peak resident MiB) of a command run to completion; a failure stops the bench."""
    out = subprocess.check_output([sys.executable, "-c", TRAMPOLINE, *map(str, command)],
                                  preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
    status, seconds, peak_kib = out.split()
    if status != b"0":
        raise SystemExit(f"failed: {' '.join(map(str, command))}")
    return float(seconds), int(peak_kib) / 1024


def memory(slices, python):
    raw_stack = slices * 512 * 512 * 2 / 2**20
    print(f"memory: peak resident MiB of the command ({python}); one series' raw samples {raw_stack:.0f} MiB")
    print(f"  {'series':>6} {'input MB':>9} {'pack':>7} {'unpack':>7}  target: at most 1.2x one series and 3x raw + 150 = {3 * raw_stack + 150:.0f}")
    for count in (1, 8):
        with tempfile.TemporaryDirectory() as folder:
            source, archive, out = Path(folder, "in"), Path(folder, "a.qvd"), Path(folder, "out")
            files = ct_like_series(slices * count, count)
            write_tree(source, files)
            size = sum(len(data) for _, data in files)
            del files
            _, pack_peak = run_measured([python, "-m", "qelvo", "pack", source, "-o", archive, "-q"])
            _, unpack_peak = run_measured([python, "-m", "qelvo", "unpack", archive, "-o", out, "-q"])
        print(f"  {count:6} {size / 1e6:9.0f} {pack_peak:7.0f} {unpack_peak:7.0f}")


def threads(python):
    with tempfile.TemporaryDirectory() as folder:
        source, archive = Path(folder, "in"), Path(folder, "a.qvd")
        write_tree(source, ct_like_series(400, 20, size=256))
        figures = {}
        for cpus in ({0}, {0, 1}):
            pack_seconds = min(run_measured([python, "-m", "qelvo", "pack", source, "-o", archive, "-q", "--force"], cpus)[0]
                               for _ in range(3))
            unpack_seconds = min(run_measured([python, "-m", "qelvo", "verify", archive], cpus)[0] for _ in range(3))
            figures[len(cpus)] = (pack_seconds, unpack_seconds)
    (p1, u1), (p2, u2) = figures[1], figures[2]
    print(f"threads: 20 series of 20 files 256x256: pack {p1:.2f} s on one processor, {p2:.2f} s on two "
          f"({p1 / p2:.2f}x); restore and prove (verify) {u1:.2f} s and {u2:.2f} s ({u1 / u2:.2f}x); target 1.7x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--slices", type=int, default=300)
    parser.add_argument("--parts", default="throughput,salvage,cut,access,memory,threads")
    parser.add_argument("--flips", type=int, default=200)
    parser.add_argument("--python", default=sys.executable)
    args = parser.parse_args()
    parts = args.parts.split(",")
    if "throughput" in parts:
        if paths := corpus.dicom_paths():
            measure("corpus DICOM files", [(str(p), p.read_bytes()) for p in paths])
        measure(f"CT-like {args.slices}x512x512", ct_like_series(args.slices))
        measure(f"CT-like 3 series, {args.slices} x", ct_like_series(args.slices, 3))
    series = ct_like_series(args.slices) + reports() if {"salvage", "cut", "access"} & set(parts) else None
    if "salvage" in parts:
        salvage(series, args.flips)
    if "cut" in parts:
        cut(series)
    if "access" in parts:
        access(series)
    if "memory" in parts:
        memory(args.slices, args.python)
    if "threads" in parts:
        threads(args.python)


if __name__ == "__main__":
    main()
