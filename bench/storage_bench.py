"""Archives in object storage: one file of a 108-slice CT-like series (512x512) read from an S3
endpoint on loopback (moto's server behind a counting proxy), against downloading the whole archive.

    .venv/bin/python bench/storage_bench.py [--slices 108] [--repeat 3] [--split FOLDER]

Prints, for `open_archive(url).read(name)` and `qelvo cat URL NAME` of the middle slice, the
requests, the bytes fetched against the archive's size, and the wall and CPU time beside those of
one GET of the whole archive and of the same read from a local file (the decoding of one tile).
With --split, also packs FOLDER (real DICOM files, say ../shared/corpus/dicom) with
`qelvo pack --split series -o s3://...` and restores every object with `qelvo unpack s3://...`,
comparing each file byte for byte. Wall-clock times on a shared machine are noisy: the request and byte
counts are exact."""

import argparse
import contextlib
import io
import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import qelvo  # noqa: E402
from archive_bench import ct_like_series  # noqa: E402
from machine import processor  # noqa: E402
from object_storage import counted_s3_endpoint  # noqa: E402
from qelvo.cli import main  # noqa: E402


def timed(run, repeat):
    """The best wall and CPU seconds of `repeat` runs."""
    best = (float("inf"), float("inf"))
    for _ in range(repeat):
        wall, cpu = time.perf_counter(), time.process_time()
        run()
        best = min(best, (time.perf_counter() - wall, time.process_time() - cpu))
    return best


def main_bench():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--slices", type=int, default=108)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--split", type=Path, metavar="FOLDER", help="real DICOM files to split by series into S3")
    args = parser.parse_args()
    with counted_s3_endpoint() as counter:
        import s3fs

        fs = s3fs.S3FileSystem()
        fs.mkdir("qelvo-bench")
        files = ct_like_series(args.slices)
        archive = qelvo.pack_dicom(files)[0]
        url = "s3://qelvo-bench/ct.qvd"
        fs.pipe_file(url, archive)
        name, contents = files[len(files) // 2]

        def facade():
            with qelvo.open_archive(url) as opened:
                assert opened.read(name) == contents

        def command():
            out = io.TextIOWrapper(io.BytesIO())
            with contextlib.redirect_stdout(out):
                assert main(["cat", url, name]) == 0
            assert out.buffer.getvalue() == contents

        def whole():
            assert fs.cat_file(url) == archive

        local = Path(os.environ.get("TMPDIR", "/tmp"), f"qelvo-bench-{os.getpid()}.qvd")
        local.write_bytes(archive)

        def on_disk():
            with qelvo.open_archive(local) as opened:
                assert opened.read(name) == contents

        print(f"remote read of one file ({processor()}; moto on loopback, best of {args.repeat})")
        print(f"archive: {args.slices} slices 512x512, {len(archive):,} bytes for "
              f"{sum(len(c) for _, c in files):,} bytes of files; file {name}, {len(contents):,} bytes")
        print(f"{'':<26} {'requests':>8} {'bytes':>11} {'share':>6} {'wall s':>7} {'CPU s':>6}")
        for label, run in (("open_archive().read", facade), ("qelvo cat", command), ("GET of the whole archive", whole),
                           ("read of a local file", on_disk)):
            counter.clear()
            run()
            requests, fetched = len(counter.requests), counter.body_bytes()
            wall, cpu = timed(run, args.repeat)
            print(f"{label:<26} {requests:>8} {fetched:>11,} {fetched / len(archive):>6.3f} {wall:>7.3f} {cpu:>6.3f}")
        local.unlink()
        if args.split:
            split_round_trip(fs, args.split)


def split_round_trip(fs, folder):
    """`pack --split series` of `folder` into S3, then `unpack` of every object, byte for byte."""
    import tempfile

    originals = {path.relative_to(folder).as_posix(): path.read_bytes()
                 for path in sorted(folder.rglob("*")) if path.is_file()}
    prefix = "s3://qelvo-bench/split/"
    with contextlib.redirect_stdout(io.StringIO()):
        wall = time.perf_counter()
        assert main(["pack", str(folder), "--split", "series", "-o", prefix, "--jobs", "2", "--quiet"]) == 0
        packed = time.perf_counter() - wall
    keys = fs.ls("qelvo-bench/split/", refresh=True)
    restored = {}
    with tempfile.TemporaryDirectory() as scratch:
        for number, key in enumerate(keys):
            out = Path(scratch, str(number))
            with contextlib.redirect_stdout(io.StringIO()):
                assert main(["unpack", f"s3://{key}", "-o", str(out), "--quiet"]) == 0
            restored |= {path.relative_to(out).as_posix(): path.read_bytes() for path in out.rglob("*") if path.is_file()}
    stored = sum(fs.size(key) for key in keys)
    exact = restored == originals
    print(f"pack --split series of {folder}: {len(originals)} files, {sum(map(len, originals.values())):,} bytes, "
          f"into {len(keys)} objects of {stored:,} bytes in {packed:.1f} s; unpack of every object: "
          f"{'every file byte for byte' if exact else 'MISMATCH'}")
    assert exact


if __name__ == "__main__":
    main_bench()
