"""Archives in object storage: one file of a 108-slice CT-like series (512x512) read from an S3
endpoint on loopback (moto's server behind a counting proxy), against downloading the whole archive.

    .venv/bin/python bench/storage_bench.py [--slices 108] [--repeat 3]

Prints, for `open_archive(url).read(name)` and `qelvo cat URL NAME` of the middle slice, the
requests, the bytes fetched against the archive's size, and the wall and CPU time beside those of
one GET of the whole archive and of the same read from a local file (the decoding of one tile). Wall-clock times on a shared machine are noisy: the request and byte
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
sys.path.insert(0, str(ROOT / "bench"))

import qelvo  # noqa: E402
from archive_bench import ct_like_series  # noqa: E402
from object_storage import Counter, start_moto, start_proxy  # noqa: E402
from qelvo.cli import main  # noqa: E402


def processor():
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return "unknown processor"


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
    args = parser.parse_args()
    process, port = start_moto()
    counter = Counter()
    proxy = start_proxy(port, counter)
    os.environ.update(AWS_ENDPOINT_URL=f"http://127.0.0.1:{proxy.server_address[1]}", AWS_ACCESS_KEY_ID="bench",
                      AWS_SECRET_ACCESS_KEY="bench", AWS_DEFAULT_REGION="us-east-1")
    try:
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
    finally:
        proxy.shutdown()
        process.terminate()
        process.wait()


if __name__ == "__main__":
    main_bench()
