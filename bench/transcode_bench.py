"""Transcoding compressed DICOM: the corpus's native CT and MR images converted by dcmtk and GDCM
into JPEG Lossless, JPEG-LS lossless and RLE Lossless, packed with transcode=True.

    python3 bench/transcode_bench.py [--repeats 3]

Per syntax and encoder: files transcoded and stored whole (and why), the archive's size against
packing the native originals (target: at most 1.05) and against storing the compressed files
whole (transcode=False), and pack and unpack MB/s of the compressed files beside those of the
native ones (MB of input files per second, in memory, on all threads, the median of --repeats).
Every archive is unpacked and compared with its files byte for byte."""

import argparse
import collections
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pydicom

import qelvo

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
import corpus  # noqa: E402  (the one corpus locator of tests and benchmarks)
CORPUS = corpus.DICOM
NATIVE = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2"}
# (syntax, encoder, command)
ENCODERS = [
    ("JPEG Lossless SV1", "dcmtk", ["dcmcjpeg"]),
    ("JPEG Lossless SV1", "GDCM", ["gdcmconv", "--jpeg"]),
    ("JPEG-LS lossless", "dcmtk", ["dcmcjpls"]),
    ("JPEG-LS lossless", "GDCM", ["gdcmconv", "--jpegls"]),
    ("RLE Lossless", "dcmtk", ["dcmcrle"]),
    ("RLE Lossless", "GDCM", ["gdcmconv", "--rle"]),
]


def native_ct_mr():
    """The corpus's native CT and MR images of one sample per pixel, 8 or 16 bits."""
    found = []
    for path in sorted(CORPUS.rglob("*")):
        if not path.is_file():
            continue
        try:
            ds = pydicom.dcmread(path, stop_before_pixels=True)  # pixel data follows the header
            syntax = str(ds.file_meta.TransferSyntaxUID)
        except Exception:
            continue
        if (syntax in NATIVE and ds.get("Modality") in ("CT", "MR") and ds.get("SamplesPerPixel", 1) == 1
                and ds.get("BitsAllocated") in (8, 16) and "Rows" in ds):
            found.append(path)
    return found


def timed(call, repeats):
    times, result = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
    return result, statistics.median(times)


def measure(files, transcode, repeats):
    (archive, report), pack_s = timed(lambda: qelvo.pack_dicom(files, transcode=transcode), repeats)
    restored, unpack_s = timed(lambda: qelvo.unpack_dicom(archive), repeats)
    assert restored == files, "an archive did not restore its files byte for byte"
    megabytes = sum(len(data) for _, data in files) / 1e6
    return report, megabytes / pack_s, megabytes / unpack_s


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    if not CORPUS.is_dir():
        sys.exit(f"no DICOM corpus at {CORPUS}")
    sources = native_ct_mr()
    natives = [(str(p.relative_to(CORPUS)), p.read_bytes()) for p in sources]
    native_report, native_pack, native_unpack = measure(natives, False, args.repeats)
    print(f"{len(natives)} native CT and MR files, {sum(len(d) for _, d in natives) / 1e6:.2f} MB: "
          f"archive {native_report['output_bytes']:,} bytes, {native_report['coded']} coded; "
          f"pack {native_pack:.1f} MB/s, unpack {native_unpack:.1f} MB/s")
    print()
    header = (f"{'syntax':<19} {'encoder':<7} {'files':>5} {'transc.':>7} {'whole':>5}  {'archive':>9} "
              f"{'/native':>7} {'/whole':>6}  {'pack MB/s':>9} {'unpack MB/s':>11}  stored whole, why")
    print(header)
    with tempfile.TemporaryDirectory() as scratch:
        for syntax, encoder, command in ENCODERS:
            if shutil.which(command[0]) is None:
                print(f"{syntax:<19} {encoder:<7} (not installed)")
                continue
            files, originals, refused = [], [], 0
            for k, (name, data) in enumerate(natives):
                out = Path(scratch, f"{k}.dcm")
                run = subprocess.run([*command, str(CORPUS / name), str(out)], capture_output=True)
                if run.returncode != 0 or not out.exists():
                    refused += 1
                    continue
                files.append((name, out.read_bytes()))
                originals.append((name, data))
                out.unlink()
            native_size = qelvo.pack_dicom(originals)[1]["output_bytes"]
            whole_size = qelvo.pack_dicom(files)[1]["output_bytes"]
            report, pack_speed, unpack_speed = measure(files, True, args.repeats)
            reasons = collections.Counter(report["stored"]).most_common()
            why = "; ".join(f"{count} {reason}" for reason, count in reasons) or "-"
            if refused:
                why += f" ({refused} refused by the encoder)"
            size = report["output_bytes"]
            print(f"{syntax:<19} {encoder:<7} {len(files):>5} {report['transcoded']:>7} "
                  f"{len(files) - report['transcoded']:>5}  {size:>9,} {size / native_size:>7.3f} "
                  f"{size / whole_size:>6.3f}  {pack_speed:>9.1f} {unpack_speed:>11.1f}  {why}")


if __name__ == "__main__":
    main()
