"""Qelvo as a numcodecs codec (codec id "qelvo"), for zarr arrays of uint8, int8, uint16 or int16
with 2-D or 3-D chunks. Registered through the `numcodecs.codecs` entry point, so an array
written with it reopens by its codec id; `qelvo.zarr3.Qelvo` serves zarr format 3 arrays."""

import inspect

import numpy as np
from numcodecs.abc import Codec
from numcodecs.compat import ensure_contiguous_ndarray

import qelvo

_SAMPLE_TYPES = tuple(np.dtype(name) for name in ("uint8", "int8", "uint16", "int16"))
# The tile size defaults to encode's own.
_ENCODE = inspect.signature(qelvo.encode).parameters


class Qelvo(Codec):
    """Lossless coding of 2-D and 3-D integer chunks. `slab` and `stripe` set the tile size
    (slices, and rows; a tile always spans every column); `threads` the tile threads per chunk
    (default: all processors; 1 suits chunk-parallel runs such as Dask). Chunks code in their
    memory order, so decoding gives back the same bytes as a compressor must; without `out`,
    `decode` returns a (slices, rows, columns) array, a 2-D chunk having one slice (zarr
    reshapes it)."""

    codec_id = "qelvo"

    def __init__(self, slab=_ENCODE["slab"].default, stripe=_ENCODE["stripe"].default, threads=None):
        self.slab, self.stripe, self.threads = slab, stripe, threads

    def get_config(self):
        config = {"id": self.codec_id, "slab": self.slab, "stripe": self.stripe}
        if self.threads is not None:
            config["threads"] = self.threads
        return config

    def encode(self, buf):
        chunk = np.asanyarray(buf)
        if chunk.dtype.newbyteorder("=") not in _SAMPLE_TYPES:
            raise TypeError(f"qelvo codes uint8, int8, uint16 or int16 chunks, not {chunk.dtype}")
        if not chunk.dtype.isnative:
            raise TypeError(f"qelvo codes chunks in the machine's byte order, not {chunk.dtype}")
        if chunk.ndim not in (2, 3):
            raise ValueError(f"qelvo codes 2-D or 3-D chunks, not {chunk.ndim}-D")
        if chunk.flags.f_contiguous and not chunk.flags.c_contiguous:
            chunk = chunk.T  # a column-major chunk is coded as it lies in memory
        return qelvo.encode(chunk, slab=self.slab, stripe=self.stripe, threads=self.threads)

    def decode(self, buf, out=None):
        volume = qelvo.decode(bytes(ensure_contiguous_ndarray(buf)), threads=self.threads)
        if out is None:
            return volume
        target = ensure_contiguous_ndarray(out).view(np.uint8)
        source = volume.reshape(-1).view(np.uint8)
        if target.size != source.size:
            raise ValueError(f"out holds {target.size} bytes, the chunk {source.size}")
        target[...] = source
        return out

    def __repr__(self):
        threads = "" if self.threads is None else f", threads={self.threads}"
        return f"Qelvo(slab={self.slab}, stripe={self.stripe}{threads})"
