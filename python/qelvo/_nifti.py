"""Single-file NIfTI (.nii, .nii.gz) as volumes. Everything of the file except its data block
(the header, any extensions and padding, any trailing bytes) goes into the container metadata,
so decoding writes the same uncompressed NIfTI back: the same header bytes and the same data
bytes. A .nii.gz comes back with the same uncompressed content; the gzip wrapper itself
(timestamp, compression level) is made anew."""

import gzip
import json
import struct
from math import prod
from pathlib import Path

import numpy as np

from qelvo._files import CliError, optional_module

_MAGIC = b"QLVNIFTI"
_LAYOUT = struct.Struct("<4sIQQ")  # version, description length, kept prefix length, kept suffix length
_VERSION = b"v001"
_SAMPLE_TYPES = (np.uint8, np.int8, np.uint16, np.int16)


def is_nifti_path(path):
    return str(path).endswith((".nii", ".nii.gz"))


def carries_nifti(metadata):
    return metadata.startswith(_MAGIC)


def read(path):
    """(volume array, container metadata) of a single-file NIfTI with integer data."""
    proxy = _load_data_proxy(path)
    raw = Path(path).read_bytes()
    if str(path).endswith(".gz"):
        raw = gzip.decompress(raw)
    dtype, shape = proxy.dtype, tuple(int(n) for n in proxy.shape)
    if dtype.kind not in "iu":
        raise CliError(f"{path}: {dtype} data; only integer NIfTI data is coded")
    offset, count = int(proxy.offset), prod(shape)
    end = offset + count * dtype.itemsize
    if len(raw) < end:
        raise CliError(f"{path}: the data block ends past the end of the file")
    data = np.frombuffer(raw, dtype, count, offset)
    sample_type = _narrowest(data)
    if sample_type is None:
        raise CliError(f"{path}: values {data.min()}..{data.max()} do not fit in 16 bits")
    description = json.dumps({"dtype": dtype.str, "shape": shape}).encode()
    metadata = _MAGIC + _LAYOUT.pack(_VERSION, len(description), offset, len(raw) - end)
    metadata += description + raw[:offset] + raw[end:]
    return data.astype(sample_type).reshape(_volume_shape(shape)), metadata


def write_bytes(volume, metadata, compress):
    """The NIfTI file (gzip-compressed when `compress`) of a decoded volume and its metadata."""
    version, length, prefix, suffix = _LAYOUT.unpack_from(metadata, len(_MAGIC))
    start = len(_MAGIC) + _LAYOUT.size
    if version != _VERSION or start + length + prefix + suffix != len(metadata):
        raise CliError("the container's NIfTI header is damaged or of an unknown version")
    description = json.loads(metadata[start : start + length])
    kept = metadata[start + length :]
    if volume.size != prod(description["shape"]):
        raise CliError("the container's NIfTI header does not match its volume")
    data = volume.reshape(-1).astype(np.dtype(description["dtype"])).tobytes()
    contents = kept[:prefix] + data + kept[prefix:]
    return gzip.compress(contents, mtime=0) if compress else contents


def _load_data_proxy(path):
    """nibabel's view of where the data block lies: offset, stored dtype and shape."""
    nibabel = optional_module("nibabel", "reading NIfTI")
    try:
        image = nibabel.load(path)
    except Exception as error:  # nibabel raises many types for files it cannot read
        raise CliError(f"{path}: not a readable NIfTI file ({error})") from None
    if not isinstance(image, (nibabel.Nifti1Image, nibabel.Nifti2Image)):
        raise CliError(f"{path}: only single-file NIfTI (.nii, .nii.gz) is coded")
    return image.dataobj


def _narrowest(data):
    if data.size == 0:
        return np.uint8
    low, high = data.min(), data.max()
    for sample_type in _SAMPLE_TYPES:
        limits = np.iinfo(sample_type)
        if limits.min <= low and high <= limits.max:
            return sample_type
    return None


def _volume_shape(shape):
    """NIfTI stores x fastest, so the data block read in C order is (..., z, y, x): columns are
    x, rows y, and every further dimension folds into slices."""
    columns = shape[0] if shape else 1
    rows = shape[1] if len(shape) > 1 else 1
    return (prod(shape[2:]), rows, columns)
