"""Packs and unpacks DICOM series and prints MB/s both ways, the archive size beside zstd -19
of the same files, and the peak memory of each direction (measured in a fresh process, beside
the peak before the call: the interpreter with the input files, or with the archive, loaded).

    python3 bench/archive_bench.py [--slices 300]      (needs imagecodecs, as make compare does)

Series: the corpus DICOM files (when ../shared/corpus/dicom is present), a synthetic CT-like
series of 512x512 slices written with pydicom, and the same slices dealt to three series."""

import hashlib
import io
import pickle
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

ROOT = Path(__file__).resolve().parents[1]
CORPUS = ROOT.parent / "shared" / "corpus" / "dicom"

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


def ct_like_series(slices, series_count=1):
    """Smooth anatomy-like blobs with noise, 12-bit values in int16, one file per slice; the
    slices are dealt to `series_count` series in turn (one stack each)."""
    rng = np.random.default_rng(0)
    y, x = np.mgrid[-1:1:512j, -1:1:512j]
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
        ds.Rows, ds.Columns, ds.BitsAllocated, ds.BitsStored, ds.HighBit = 512, 512, 16, 12, 11
        ds.PixelRepresentation, ds.PixelData = 1, image.tobytes()
        out = io.BytesIO()
        pydicom.dcmwrite(out, ds, enforce_file_format=True)
        files.append((f"ct/{z:04d}.dcm", out.getvalue()))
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


def main():
    slices = int(sys.argv[sys.argv.index("--slices") + 1]) if "--slices" in sys.argv else 300
    if CORPUS.is_dir():
        paths = sorted(p for p in CORPUS.rglob("*") if p.is_file() and p.name != "MANIFEST.tsv")
        measure("corpus DICOM files", [(str(p), p.read_bytes()) for p in paths])
    measure(f"CT-like {slices}x512x512", ct_like_series(slices))
    measure(f"CT-like 3 series, {slices} x", ct_like_series(slices, 3))


if __name__ == "__main__":
    main()
