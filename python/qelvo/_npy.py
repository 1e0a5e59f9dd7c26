"""A .npy array's shape in the container metadata, so that decoding writes back the shape it came
with: the codec itself gives every volume as (slices, rows, columns), a 2-D array as (1, R, C).
Containers without it (written by earlier releases, or by `qelvo.encode`) decode to that shape."""

import io
import json
from math import prod

import numpy as np

from qelvo._files import CliError

_MAGIC = b"QLVNPY"
_VERSION = b"v001"


def read(path):
    """(array, container metadata) of a .npy file."""
    try:
        array = np.load(path, allow_pickle=False)
    except ValueError as error:
        raise CliError(f"{path}: not a readable .npy array ({error})") from None
    return array, _MAGIC + _VERSION + json.dumps({"shape": list(array.shape)}).encode()


def carries_shape(metadata):
    return metadata.startswith(_MAGIC)


def shape_of(metadata):
    """The shape recorded in a container's metadata, or None when it records none."""
    if not carries_shape(metadata):
        return None
    if metadata[len(_MAGIC) : len(_MAGIC) + len(_VERSION)] != _VERSION:
        raise CliError("the container's .npy shape is of an unknown version")
    try:
        shape = tuple(json.loads(metadata[len(_MAGIC) + len(_VERSION) :])["shape"])
    except (ValueError, KeyError, TypeError):
        shape = None
    if shape is None or not all(isinstance(n, int) and n >= 0 for n in shape):
        raise CliError("the container's .npy shape is damaged")
    return shape


def write_bytes(volume, metadata):
    """The .npy file of a decoded volume, in the shape its metadata records (if any)."""
    shape = shape_of(metadata)
    if shape is not None:
        if prod(shape) != volume.size:
            raise CliError(f"the container's .npy shape {shape} does not match its volume")
        volume = volume.reshape(shape)
    buffer = io.BytesIO()
    np.save(buffer, volume, allow_pickle=False)
    return buffer.getvalue()
