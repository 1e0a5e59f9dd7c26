"""Crafted compressed DICOM files for the tests and the benchmark of hostile input: a few KB of
random scan bytes behind a frame header that declares 65535 x 65535 16-bit samples, in each
transcoded syntax, with Rows and Columns that match the header or not; and valid JPEG-LS files
whose constant frames of 8192 x 8192 samples take about 2 KB each (made with dcmtk's dcmcjpls)."""

import io
import shutil
import struct
import subprocess
import tempfile
from pathlib import Path

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.encaps import encapsulate, generate_frames
from pydicom.uid import JPEGLosslessSV1, JPEGLSLossless, RLELossless

from dicom_fixtures import dicom_file

HUGE = 65535
SCAN_BYTES = 16384


def _segment(marker, body):
    return struct.pack(">BBH", 0xFF, marker, len(body) + 2) + body


def _scan_bytes(seed):
    """Random entropy-coded bytes without markers: every 0xFF becomes 0xFE."""
    data = np.random.default_rng(seed).integers(0, 256, SCAN_BYTES, dtype=np.uint8)
    return np.where(data == 0xFF, 0xFE, data).astype(np.uint8).tobytes()


def jpeg_ls_frame(rows, columns, seed=1):
    """Start of image, a JPEG-LS frame header (SOF55) of one 16-bit component, a scan header and
    random scan bytes, then the end of image."""
    frame = struct.pack(">BHHB", 16, rows, columns, 1) + bytes([1, 0x11, 0])
    scan = bytes([1, 1, 0, 0, 0, 0])  # one component, no mapping table, NEAR 0, no interleave, Pt 0
    return b"\xff\xd8" + _segment(0xF7, frame) + _segment(0xDA, scan) + _scan_bytes(seed) + b"\xff\xd9"


def jpeg_lossless_frame(rows, columns, seed=2):
    """Start of image, one Huffman table (17 categories, 5-bit codes), a lossless frame header
    (SOF3) of one 16-bit component, a scan header (predictor 1) and random scan bytes, then the end
    of image."""
    counts = [0, 0, 0, 0, 17] + [0] * 11
    table = bytes([0x00, *counts, *range(17)])
    frame = struct.pack(">BHHB", 16, rows, columns, 1) + bytes([1, 0x11, 0])
    scan = bytes([1, 1, 0x00, 1, 0, 0])
    return (b"\xff\xd8" + _segment(0xC4, table) + _segment(0xC3, frame) + _segment(0xDA, scan)
            + _scan_bytes(seed) + b"\xff\xd9")


def rle_frame(seed=3):
    """An RLE header of two segments (16 bits), each half of the random bytes."""
    half = SCAN_BYTES // 2
    header = struct.pack("<16I", 2, 64, 64 + half, *[0] * 13)
    return header + np.random.default_rng(seed).integers(0, 256, SCAN_BYTES, dtype=np.uint8).tobytes()


def encapsulated_file(frame, syntax, rows, columns, bits=16, frames=1):
    """A file of `syntax` whose Rows and Columns are as given, its value `frames` copies of `frame`."""
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    meta.MediaStorageSOPInstanceUID = pydicom.uid.generate_uid()
    meta.TransferSyntaxUID = syntax
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Modality = "OT"
    ds.SeriesInstanceUID = "1.2.3.4.5"
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.Rows, ds.Columns = rows, columns
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = bits, bits, bits - 1, 0
    if frames > 1:
        ds.NumberOfFrames = frames
    ds.PixelData = encapsulate([frame] * frames)
    ds["PixelData"].VR = "OB"
    out = io.BytesIO()
    pydicom.dcmwrite(out, ds, enforce_file_format=True, little_endian=True, implicit_vr=False)
    return out.getvalue()


def crafted_files():
    """{name: file bytes} of the frames that declare 65535 x 65535 16-bit samples behind 16 KB,
    with Rows and Columns that say the same ("matching") or 512 x 512 ("mismatching"). RLE has no
    frame header: its attributes are what declares the size."""
    return {
        "jpeg_ls_matching": encapsulated_file(jpeg_ls_frame(HUGE, HUGE), JPEGLSLossless, HUGE, HUGE),
        "jpeg_ls_mismatching": encapsulated_file(jpeg_ls_frame(HUGE, HUGE), JPEGLSLossless, 512, 512),
        "jpeg_lossless_matching": encapsulated_file(jpeg_lossless_frame(HUGE, HUGE), JPEGLosslessSV1, HUGE, HUGE),
        "jpeg_lossless_mismatching": encapsulated_file(jpeg_lossless_frame(HUGE, HUGE), JPEGLosslessSV1, 512, 512),
        "rle_declared": encapsulated_file(rle_frame(), RLELossless, HUGE, HUGE),
    }


def constant_jpeg_ls_file(side=8192, frames=1):
    """A valid JPEG-LS file of `frames` constant 8-bit frames of side x side samples: one frame
    made by dcmtk from a native file, repeated; None when dcmcjpls is not installed."""
    if shutil.which("dcmcjpls") is None:
        return None
    with tempfile.TemporaryDirectory() as folder:
        native, compressed = Path(folder, "native.dcm"), Path(folder, "jls.dcm")
        native.write_bytes(dicom_file(np.full((side, side), 7, np.uint8)))
        subprocess.run(["dcmcjpls", str(native), str(compressed)], check=True, capture_output=True)
        if frames == 1:
            return compressed.read_bytes()
        made = pydicom.dcmread(compressed)
        frame = next(generate_frames(made.PixelData, number_of_frames=1))
        return encapsulated_file(frame, JPEGLSLossless, side, side, bits=8, frames=frames)

