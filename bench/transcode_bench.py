"""Transcoding compressed DICOM: the corpus's native CT and MR images converted by dcmtk and GDCM
into JPEG Lossless, JPEG-LS lossless and RLE Lossless, and by pydicom into RLE Lossless, packed
with transcode=True.

    python3 bench/transcode_bench.py [--repeats 3]

Per syntax, encoder and group of files: files transcoded and stored whole (and why), the archive's size against
packing the native originals (target: at most 1.05) and against storing the compressed files
whole (transcode=False), and pack and unpack MB/s of the compressed files beside those of the
native ones (MB of input files per second, in memory, on all threads, the median of --repeats).
Every archive is unpacked and compared with its files byte for byte. The groups: the corpus's
native CT files and its MR files, and, where the training corpus is there, series of 40 slices
from the middle of its CT volume ct_stent_imageio and its MR volume mr_colin27_t1_1mm, written as
native files."""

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
from pydicom.uid import RLELossless

import numpy as np
import qelvo

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
import corpus  # noqa: E402  (the one corpus locator of tests and benchmarks)
from dicom_fixtures import dicom_file  # noqa: E402
CORPUS = corpus.DICOM
SERIES = {"CT40": ("ct_stent_imageio.npy", 12), "MR40": ("mr_colin27_t1_1mm.npy", 8)}  # volume, bits stored
SERIES_SLICES = 40
NATIVE = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2"}
PYDICOM = ["pydicom"]  # pydicom's own RLE encoder, in this process
# (syntax, encoder, command)
ENCODERS = [
    ("JPEG Lossless SV1", "dcmtk", ["dcmcjpeg"]),
    ("JPEG Lossless SV1", "GDCM", ["gdcmconv", "--jpeg"]),
    ("JPEG-LS lossless", "dcmtk", ["dcmcjpls"]),
    ("JPEG-LS lossless", "GDCM", ["gdcmconv", "--jpegls"]),
    ("RLE Lossless", "dcmtk", ["dcmcrle"]),
    ("RLE Lossless", "GDCM", ["gdcmconv", "--rle"]),
    ("RLE Lossless", "pydicom", PYDICOM),
]


def compress(command, source, out):
    """`source` compressed by the encoder into `out`; False when the encoder refuses it."""
    if command is PYDICOM:
        try:
            ds = pydicom.dcmread(source)
            ds.compress(RLELossless, encoding_plugin="pydicom")
            ds.save_as(out, enforce_file_format=True)
        except Exception:
            return False
        return True
    run = subprocess.run([*command, str(source), str(out)], capture_output=True)
    return run.returncode == 0 and out.exists()


def native_ct_mr():
    """The corpus's native CT and MR images of one sample per pixel, 8 or 16 bits, and their modality."""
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
            found.append((path, ds.Modality))
    return found


def groups(scratch):
    """(label, [(name, path)]): the corpus's native CT files, its MR files, and the training series."""
    found = native_ct_mr()
    out = [(modality, [(str(p.relative_to(CORPUS)), p) for p, kind in found if kind == modality]) for modality in ("CT", "MR")]
    for label, (volume, bits) in SERIES.items():
        if not (corpus.TRAIN / volume).exists():
            continue
        array = np.load(corpus.TRAIN / volume)
        first = (array.shape[0] - SERIES_SLICES) // 2
        paths = []
        for z in range(first, first + SERIES_SLICES):
            path = Path(scratch, f"{label}_{z}.dcm")
            pixels = array[z].astype(np.uint8 if bits == 8 else np.uint16)
            path.write_bytes(dicom_file(pixels, bits_stored=bits, position=(0, 0, z), series=f"1.2.{label}",
                                        sop_uid=f"1.2.{len(label)}.{z}", instance=z))
            paths.append((path.name, path))
        out.append((label, paths))
    return out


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
    with tempfile.TemporaryDirectory() as scratch:
        report_groups(groups(scratch), scratch, args.repeats)


def report_groups(sources, scratch, repeats):
    natives = [(name, path.read_bytes()) for _, paths in sources for name, path in paths]
    native_report, native_pack, native_unpack = measure(natives, False, repeats)
    print(f"{len(natives)} native files, {sum(len(d) for _, d in natives) / 1e6:.2f} MB: "
          f"archive {native_report['output_bytes']:,} bytes, {native_report['coded']} coded; "
          f"pack {native_pack:.1f} MB/s, unpack {native_unpack:.1f} MB/s")
    print()
    header = (f"{'syntax':<19} {'encoder':<7} {'group':<5} {'files':>5} {'transc.':>7} {'whole':>5}  {'archive':>9} "
              f"{'/native':>7} {'/whole':>6}  {'pack MB/s':>9} {'unpack MB/s':>11}  stored whole, why")
    print(header)
    for syntax, encoder, command in ENCODERS:
        if command is not PYDICOM and shutil.which(command[0]) is None:
            print(f"{syntax:<19} {encoder:<7} (not installed)")
            continue
        for label, paths in sources:
            files, originals, refused = [], [], 0
            for name, path in paths:
                out = Path(scratch, "compressed.dcm")
                if not compress(command, path, out):
                    refused += 1
                    continue
                files.append((name, out.read_bytes()))
                originals.append((name, path.read_bytes()))
                out.unlink()
            native_size = qelvo.pack_dicom(originals)[1]["output_bytes"]
            whole_size = qelvo.pack_dicom(files)[1]["output_bytes"]
            report, pack_speed, unpack_speed = measure(files, True, repeats)
            reasons = collections.Counter(report["stored"]).most_common()
            why = "; ".join(f"{count} {reason}" for reason, count in reasons) or "-"
            if refused:
                why += f" ({refused} refused by the encoder)"
            size = report["output_bytes"]
            print(f"{syntax:<19} {encoder:<7} {label:<5} {len(files):>5} {report['transcoded']:>7} "
                  f"{len(files) - report['transcoded']:>5}  {size:>9,} {size / native_size:>7.3f} "
                  f"{size / whole_size:>6.3f}  {pack_speed:>9.1f} {unpack_speed:>11.1f}  {why}")

if __name__ == "__main__":
    main()
