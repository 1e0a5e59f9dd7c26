"""The catalogue of many archives: `qelvo index` over a folder (or an S3 prefix on a loopback
endpoint) of generated series archives, `--update` after a few more, and a DuckDB query finding one
SOPInstanceUID.

    .venv/bin/python bench/catalog_bench.py [--archives 1000] [--files 8] [--s3]

Needs pyarrow and duckdb (make compare installs duckdb). Prints the time and CPU time of each step,
the catalogue's size and rows, and the bytes read against the archives' size."""

import argparse
import contextlib
import io
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import qelvo  # noqa: E402
from dicom_fixtures import dicom_file  # noqa: E402
from machine import processor  # noqa: E402
from qelvo.cli import main  # noqa: E402


def series_archive(number, files, rng):
    """One series of `files` 64x64 CT-like slices, packed."""
    uid = f"1.2.826.0.1.{number}"
    slices = []
    for z in range(files):
        pixels = (rng.integers(0, 64, (64, 64)) + np.indices((64, 64)).sum(axis=0) * 9).astype(np.uint16)
        slices.append((f"{number:05}/{z:03}.dcm", dicom_file(
            pixels, series=uid, instance=z + 1, position=(0, 0, z), sop_uid=f"{uid}.{z}",
            attributes={"PatientID": f"P{number % 97:04}", "StudyInstanceUID": f"1.2.826.0.{number // 4}",
                        "StudyDate": "20260101", "SeriesDescription": f"series {number}"})))
    return qelvo.pack_dicom(slices)[0]


def timed(run):
    wall, cpu = time.perf_counter(), time.process_time()
    result = run()
    return result, time.perf_counter() - wall, time.process_time() - cpu


def index(*args):
    with contextlib.redirect_stdout(io.StringIO()):
        status = main(["index", *map(str, args)])
    assert status == 0, status


def main_bench():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--archives", type=int, default=1000)
    parser.add_argument("--files", type=int, default=8, help="files per archive")
    parser.add_argument("--s3", action="store_true", help="also index them from an S3 prefix (moto on loopback)")
    args = parser.parse_args()
    import duckdb

    rng = np.random.default_rng(1)
    with tempfile.TemporaryDirectory(prefix="qelvo-catalog-") as folder:
        root = Path(folder, "archives")
        root.mkdir()
        archives = {}
        for number in range(args.archives + 10):
            archives[root / f"{number:05}.qvd"] = series_archive(number, args.files, rng)
        first = dict(list(archives.items())[:args.archives])
        for path, data in first.items():
            path.write_bytes(data)
        size = sum(map(len, first.values()))
        catalog = Path(folder, "catalog.parquet")
        print(f"{processor()}; {args.archives} archives of {args.files} files, {size:,} bytes")
        _, wall, cpu = timed(lambda: index(root, "-o", catalog))
        database = duckdb.connect()
        ((rows,),) = database.execute(f"SELECT count(*) FROM '{catalog}'").fetchall()
        print(f"index:          {wall:6.2f} s wall, {cpu:6.2f} s CPU; {rows} rows, "
              f"{catalog.stat().st_size:,} bytes ({catalog.stat().st_size / rows:.0f} per row)")
        for path, data in list(archives.items())[args.archives:]:
            path.write_bytes(data)
        _, wall, cpu = timed(lambda: index(root, "-o", catalog, "--update"))
        print(f"index --update: {wall:6.2f} s wall, {cpu:6.2f} s CPU (10 new archives)")
        wanted = f"1.2.826.0.1.{args.archives // 2}.3"
        query = f"SELECT archive, name FROM '{catalog}' WHERE SOPInstanceUID = '{wanted}'"
        found, wall, cpu = timed(lambda: database.execute(query).fetchall())
        print(f"DuckDB query:   {wall * 1000:6.1f} ms wall: {found}")
        (archive, name), = found
        with qelvo.open_archive(archive) as opened:
            assert opened.read(name).find(wanted.encode()) > 0
        if args.s3:
            s3_index(first, args, Path(folder, "s3-catalog.parquet"))


def s3_index(archives, args, catalog):
    from object_storage import counted_s3_endpoint

    with counted_s3_endpoint() as counter:
        import s3fs

        fs = s3fs.S3FileSystem()
        fs.mkdir("qelvo-catalog")
        for path, data in archives.items():
            fs.pipe_file(f"qelvo-catalog/{path.name}", data)
        counter.clear()
        _, wall, cpu = timed(lambda: index("s3://qelvo-catalog/", "-o", catalog))
        size = sum(map(len, archives.values()))
        print(f"index s3://:    {wall:6.2f} s wall, {cpu:6.2f} s CPU; {len(counter.requests)} requests, "
              f"{counter.body_bytes():,} bytes read ({counter.body_bytes() / size:.3f} of the archives)")

if __name__ == "__main__":
    main_bench()
