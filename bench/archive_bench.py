"""The DICOM archive in use: speed, size, salvage, random access, memory and threads.

    python3 bench/archive_bench.py [--slices 300] [--parts throughput,versions,sweep,salvage,cut,access,memory,threads]
                                   [--flips 200] [--sweep-files 12] [--python PYTHON]
                                   (needs imagecodecs, as make compare does)

throughput  packs and unpacks each series in memory: MB/s both ways, the archive size beside
            zstd -19 of the same files, and the peak memory of each direction (in a fresh process,
            beside the peak before the call: the interpreter with the inputs, or the archive, loaded).
            Series: the corpus DICOM files (when ../shared/corpus/dicom is present), a synthetic
            CT-like series of 512x512 slices written with pydicom, and the same slices dealt to
            three series.
versions    version 3 beside version 1 on the same files: archive size, pack and unpack time.
sweep       every byte outside the tile streams and stored frames of a --sweep-files CT-like series
            flipped one at a time, in version 1 and in version 3: the positions that lose files.
salvage     flips one bit at each of --flips random positions of the archive of the CT-like series
            (with three reports stored whole beside it), and 20 more in each kind of small section
            (tables, metadata, stored frames, stack heads and their copies), and counts the files
            restore_entries loses, by where the flip landed (from the archive's section map); a
            flip in a tile stream may cost at most that tile's files, one in a stored frame at most
            that file, one elsewhere nothing.
            Every tenth flip in a tile stream, and every flip elsewhere, restores every file; the
            others restore the files of the damaged tile and one file elsewhere (the other tiles'
            bytes are those of the intact archive), which is ten times quicker.
cut         the same archive cut at 50, 80, 95, 99 and 99.99 % of its length: the files restored
            beside those whose instance table, metadata frame, stack head and tiles (or stored
            frame) lie before the cut.
access      one file of the series restored alone (restore_entries with names) against all of them.
memory      `qelvo pack` and `qelvo unpack` of 1 and of 8 CT-like series of --slices files on disk:
            peak resident memory of the command (--python picks the interpreter, to measure another
            build).
threads     `qelvo pack` and `qelvo unpack` of 20 series of 20 files 256x256, on one processor
            (taskset) and on two."""

import argparse
import collections
import hashlib
import os
import pickle
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import imagecodecs
import numpy as np

import qelvo

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
import corpus  # noqa: E402  (the one corpus locator of tests and benchmarks)
from dicom_fixtures import ct_like_series  # noqa: E402  (also imported from here by storage_bench)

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


# Where each file's parts lie, from the archive's section map.


def plan_of(archive):
    """The section map, each section's files as indices, and for each file the sections it is
    restored from: the first copy of the instance table, then its stored frame, or its stack's
    metadata frame (one for the archive before version 3), head and the tiles holding its slices."""
    layout = qelvo.archive_layout(archive)
    index = {entry["name"]: i for i, entry in enumerate(qelvo.archive_entries(archive))}
    sections = layout["sections"]
    for section in sections:
        section["indices"] = {index[name] for name in section.get("files", ())}
    needs = collections.defaultdict(list)
    table = next(s for s in sections if s["kind"] == "instance_table")
    for i in index.values():
        needs[i].append(table)
    shared_metadata = [s for s in sections if s["kind"] == "metadata" and "stack" not in s]
    stacks = collections.defaultdict(set)
    for section in sections:
        if section["kind"] == "tile":
            stacks[section["stack"]] |= section["indices"]
    for section in sections:
        if section["kind"] in ("tile", "stored"):
            for i in section["indices"]:
                needs[i].append(section)
        elif section["kind"] in ("metadata", "stack_head") and "stack" in section:
            for i in stacks[section["stack"]]:
                needs[i].append(section)
    for i in set().union(*stacks.values()):
        needs[i] += shared_metadata
    return {"version": layout["version"], "sections": sections, "needs": needs, "count": len(index)}


def where(plan, position):
    """What a byte of the archive belongs to, and the files that may lose by it: those of its
    tile or stored frame; in version 3 none for anything else (it is kept twice); before, every
    file that needs it (or every file, for the tables)."""
    section = next(s for s in plan["sections"] if s["offset"] <= position < s["offset"] + s["length"])
    kind = section["kind"]
    if kind in ("tile", "stored"):
        return kind, section["indices"]
    if plan["version"] >= 3:
        return kind, set()
    needing = {i for i, spans in plan["needs"].items() if section in spans}
    return kind, needing if kind in ("metadata", "stack_head") else set(range(plan["count"]))


def lost(outcomes):
    return {i for i, (_, contents, _) in enumerate(outcomes) if contents is None}


def lost_from(damaged, count):
    """Which of the `count` files restore_entries cannot give back (entries a damaged table can
    no longer list included); all of them when the archive cannot be read."""
    try:
        return lost(qelvo.restore_entries(damaged)) & set(range(count))
    except qelvo.ArchiveError:
        return set(range(count))


def reports(count=3):
    """Text files stored whole beside a series, as an export holds them."""
    rng = np.random.default_rng(2)
    words = ["lesion", "contrast", "axial", "within", "normal", "limits", "mm", "no", "acute", "finding"]
    return [(f"reports/{k}.txt", " ".join(rng.choice(words, 8000)).encode()) for k in range(count)]


def salvage(files, flips):
    archive, _ = qelvo.pack_dicom(files)
    plan = plan_of(archive)
    rng = np.random.default_rng(1)
    # Uniform positions, then 20 in each kind of small section, which uniform flips seldom reach.
    positions = [("uniform", int(p)) for p in rng.integers(0, len(archive), flips)]
    small = collections.defaultdict(list)
    for section in plan["sections"]:
        if section["kind"] != "tile":
            small[section["kind"]].append((section["offset"], section["offset"] + section["length"]))
    for kind, spans in sorted(small.items()):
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
        if kind == "tile" and n % 10:
            other = int(rng.choice(sorted(set(range(len(files))) - may_lose)))
            chosen = sorted(may_lose | {other})
            outcomes = qelvo.restore_entries(bytes(damaged), names=[names[i] for i in chosen])
            failed = {chosen[j] for j in lost(outcomes)}
        else:
            failed = lost_from(bytes(damaged), len(files))
        violations += not failed <= may_lose
        by_kind[(how, kind)].append(len(failed))
    print(f"salvage: {len(positions)} single-bit flips in the version {plan['version']} archive of {len(files)} files "
          f"({len(archive) / 1e6:.1f} MB), {time.perf_counter() - start:.0f} s; files lost per flip, by where it landed:")
    print(f"  {'flips':8} {'landed in':20} {'count':>6} {'none':>6} {'1':>6} {'2-32':>6} {'>32':>6} {'max':>6} {'mean':>7}")
    for (how, kind), counts in sorted(by_kind.items(), key=lambda item: (item[0][0] != "uniform", item[0][1])):
        bins = [sum(c == 0 for c in counts), sum(c == 1 for c in counts), sum(2 <= c <= 32 for c in counts),
                sum(c > 32 for c in counts)]
        print(f"  {how:8} {kind:20} {len(counts):6} " + " ".join(f"{b:6}" for b in bins)
              + f" {max(counts):6} {np.mean(counts):7.2f}")
    print(f"  flips that cost a file outside what they touched: {violations}")


def sweep(files):
    """Every byte outside the tile streams and stored frames flipped in turn, in archives of
    version 1 and 3 of the same files: the positions that lose files, and how many."""
    print(f"sweep: every byte outside tile streams and stored frames flipped one at a time, {len(files)} files")
    for version in (1, 3):
        archive, _ = qelvo.pack_dicom(files, archive_version=version)
        positions = [p for s in qelvo.archive_layout(archive)["sections"] if s["kind"] not in ("tile", "stored")
                     for p in range(s["offset"], s["offset"] + s["length"])]
        costly, files_lost, start = 0, 0, time.perf_counter()
        for position in positions:
            damaged = bytearray(archive)
            damaged[position] ^= 0x5A
            failed = lost_from(bytes(damaged), len(files))
            costly += bool(failed)
            files_lost += len(failed)
        print(f"  version {version}: {len(archive):,} bytes, {len(positions):,} positions; {costly:,} lose files "
              f"({files_lost:,} files lost in all), {time.perf_counter() - start:.0f} s")


def versions(named_series):
    """Size and speed of version 3 beside version 1 on the same files: archive bytes, and pack and
    unpack time in this process, best of 3, as wall-clock and as the process's CPU time (all
    threads), which a machine shared with other work disturbs less."""
    print("versions: version 3 beside version 1 (best of 3 runs, in process; v3/v1 ratios, wall and CPU time)")
    print(f"  {'files':34} {'v1 bytes':>12} {'v3 bytes':>12} {'size':>7} {'pack':>7} {'cpu':>7} {'unpack':>7} {'cpu':>7}")
    clocks = (time.perf_counter, time.process_time)
    for name, files in named_series:
        figures = {}
        for version in (1, 3):
            best = {}
            for _ in range(3):
                start = [clock() for clock in clocks]
                archive, _ = qelvo.pack_dicom(files, archive_version=version)
                middle = [clock() for clock in clocks]
                qelvo.unpack_dicom(archive)
                end = [clock() for clock in clocks]
                for key, value in (("pack", [b - a for a, b in zip(start, middle)]),
                                   ("unpack", [b - a for a, b in zip(middle, end)])):
                    best[key] = [min(pair) for pair in zip(best.get(key, value), value)]
            figures[version] = (len(archive), best)
        (b1, t1), (b3, t3) = figures[1], figures[3]
        ratios = [t3[key][c] / t1[key][c] for key in ("pack", "unpack") for c in (0, 1)]
        print(f"  {name:34} {b1:12,} {b3:12,} {b3 / b1:7.4f} " + " ".join(f"{r:7.3f}" for r in ratios))


def cut(files):
    archive, _ = qelvo.pack_dicom(files)
    plan = plan_of(archive)
    print(f"cut: the version {plan['version']} archive of {len(files)} files ({len(archive) / 1e6:.1f} MB) cut short")
    print(f"  {'kept':>6} {'restored':>9} {'expected':>9} {'missing':>8}")
    for fraction in (0.5, 0.8, 0.95, 0.99, 1 - 1e-4):
        length = int(len(archive) * fraction)
        outcomes = qelvo.restore_entries(archive[:length])
        restored = {i for i, (_, contents, _) in enumerate(outcomes) if contents is not None}
        expected = {i for i, spans in plan["needs"].items() if all(s["offset"] + s["length"] <= length for s in spans)}
        print(f"  {fraction:6.2%} {len(restored):9} {len(expected):9} {len(expected - restored):8}")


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
    parser.add_argument("--parts", default="throughput,versions,sweep,salvage,cut,access,memory,threads")
    parser.add_argument("--sweep-files", type=int, default=12, help="files of the series the sweep damages")
    parser.add_argument("--flips", type=int, default=200)
    parser.add_argument("--python", default=sys.executable)
    args = parser.parse_args()
    parts = args.parts.split(",")
    if "throughput" in parts:
        if paths := corpus.dicom_paths():
            measure("corpus DICOM files", [(str(p), p.read_bytes()) for p in paths])
        measure(f"CT-like {args.slices}x512x512", ct_like_series(args.slices))
        measure(f"CT-like 3 series, {args.slices} x", ct_like_series(args.slices, 3))
    if "versions" in parts:
        named = [(f"CT-like {args.slices}x512x512", ct_like_series(args.slices)),
                 ("CT-like 12x512x512", ct_like_series(12)),
                 (f"CT-like 3 series, {args.slices} x", ct_like_series(args.slices, 3)),
                 ("CT-like 48x256x256", ct_like_series(48, size=256))]
        if paths := corpus.dicom_paths():
            named.append(("corpus DICOM files", [(str(p), p.read_bytes()) for p in paths]))
        versions(named)
    if "sweep" in parts:
        sweep(ct_like_series(args.sweep_files))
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
