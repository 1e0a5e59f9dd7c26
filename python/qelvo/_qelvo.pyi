# Types of the _qelvo extension module (python/module.cpp, python/models.cpp, python/dicom.cpp,
# python/errors.cpp).
import os
from collections.abc import Callable, Iterable, Sequence
from typing import Any, Literal, NotRequired, TypedDict

import numpy as np
import numpy.typing as npt

__version__: str

# The sample types a volume may have; decode returns uint16/int16 above 8 bits, uint8/int8 otherwise.
_Sample = np.uint8 | np.int8 | np.uint16 | np.int16
_Bool = bool | np.bool_
# File contents for pack_dicom: bytes, a bytearray or any sequence of integers 0..255.
_Contents = bytes | bytearray | Sequence[int]
# A path for pack_dicom_files: the archive to write, or a file to read.
_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]

class CodecError(ValueError):
    """A volume or container that cannot be coded: `kind` names the failure."""

    kind: str

class ArchiveError(RuntimeError):
    """An archive that cannot be packed or restored: `kind` names the failure; `codec_kind` the
    codec's kind when `kind` is 'codec', else None."""

    kind: str
    codec_kind: str | None

class Models:
    """A pair of predictor models (2-D and 3-D)."""

    def __init__(self, model_2d: bytes, model_3d: bytes) -> None: ...
    @property
    def ids(self) -> tuple[str, str]:
        """Identifiers of the 2-D and 3-D models."""

class _Info(TypedDict):
    shape: tuple[int, int, int]
    bits: int
    signed: bool
    histogram_packing: bool
    slab: int
    stripe: int
    tiles: int
    model_2d: str
    model_3d: str
    tuned: bool
    sha256: str
    metadata: bytes
    bits_per_sample: float

class _PackReport(TypedDict):
    instances: int
    coded: int
    transcoded: NotRequired[int]  # only with transcode=True
    stacks: int
    input_bytes: int
    output_bytes: int
    stack_bytes: int
    metadata_bytes: int
    stored_bytes: int
    stored: dict[str, int]

class _ArchiveEntry(TypedDict):
    index: int
    name: str
    size: int
    sha256: str
    stack: int | None
    transcoded: str | None

_BuiltinModels = TypedDict("_BuiltinModels", {"2d": tuple[str, str], "3d": tuple[str, str]})

def encode(
    array: npt.NDArray[_Sample],
    *,
    bits: int | None = None,
    slab: int | None = 32,
    stripe: int | None = 512,
    packing: _Bool | None = True,
    metadata: bytes | None = None,
    models: Models | None = None,
    threads: int | None = None,
    tune: _Bool | None = False,
) -> bytes:
    """Compresses a volume (2-D or 3-D array of uint8, int8, uint16 or int16)."""

def decode(
    data: bytes,
    *,
    models: Models | None = None,
    verify: _Bool | None = True,
    threads: int | None = None,
    slices: tuple[int, int] | None = None,
) -> npt.NDArray[_Sample]:
    """Decompresses a volume; returns a (slices, rows, columns) array."""

def info(data: bytes) -> _Info:
    """The header of a container as a dict."""

def pack_dicom(
    files: Sequence[tuple[str, _Contents]],
    *,
    zstd_level: int = 19,
    models: Models | None = None,
    transcode: _Bool | None = False,
    max_memory: int | None = None,
    archive_version: int = 3,
    tune: _Bool | None = False,
) -> tuple[bytes, _PackReport]:
    """Packs DICOM files, given as (name, bytes) pairs, into a byte-exact archive."""

def pack_dicom_files(
    files: Iterable[tuple[str, _Path]],
    path: _Path,
    *,
    zstd_level: int = 19,
    models: Models | None = None,
    force: _Bool | None = False,
    transcode: _Bool | None = False,
    max_memory: int | None = None,
    archive_version: int = 3,
    tune: _Bool | None = False,
) -> _PackReport:
    """Packs DICOM files on disk, given as (name, path) pairs, into an archive file at path."""

def unpack_dicom(data: bytes, *, models: Models | None = None) -> list[tuple[str, bytes]]:
    """Restores every file of an archive; returns a list of (name, bytes)."""

def archive_entries(data: bytes, *, models: Models | None = None) -> list[_ArchiveEntry]:
    """Lists the files of an archive from its tables alone, without decoding."""

def restore_entries(
    data: bytes, *, models: Models | None = None, names: Iterable[str] | None = None
) -> list[tuple[str | None, bytes | None, str | None]]:
    """Restores every file (or the named ones) that can be restored: (name, bytes, None) or
    (name, None, reason); name None for an entry of a damaged table that cannot be read."""

def archive_layout(data: bytes) -> dict[str, Any]:
    """Where each section of an archive lies: its version, size, "sections" (every byte once, in
    offset order), "damage" (copies that fail their checks) and "trailing_bytes"."""

def _archive_layout_path(path: str | bytes | os.PathLike[str]) -> dict[str, Any]:
    """archive_layout of an archive file, read in place."""

def _archive_entries_path(path: str | bytes | os.PathLike[str], *, strict: bool = True) -> list[_ArchiveEntry]:
    """archive_entries of an archive file, read in place."""

def _restore_path(
    path: str | bytes | os.PathLike[str],
    sink: Callable[[str | None, bytes | None, str | None], object],
    *,
    models: Models | None = None,
    names: Iterable[str] | None = None,
    strict: bool = False,
    threads: int | None = None,
    progress: Callable[[Literal["tiles"], int, int], object] | None = None,
) -> None:
    """restore_entries of an archive file, read in place, telling sink each file as it is restored
    and progress each tile of a stack of several."""

def _headers_path(
    path: str | bytes | os.PathLike[str], *, names: Iterable[str] | None = None, strict: bool = True
) -> list[tuple[str | None, bytes | None, str | None]]:
    """(name, bytes or None, None or reason) of each file: its bytes before its Pixel Data value,
    read from the archive's tables and metadata alone."""

def _pack_dicom_files_progress(
    files: Iterable[tuple[str, _Path]],
    path: _Path,
    progress: Callable[[Literal["read", "store", "code", "tiles"], int, int], object],
    *,
    zstd_level: int = 19,
    models: Models | None = None,
    force: _Bool | None = False,
    threads: int | None = None,
    transcode: _Bool | None = False,
    max_memory: int | None = None,
    archive_version: int = 3,
    tune: _Bool | None = False,
) -> tuple[_PackReport, list[tuple[int, str, str | None]]]:
    """pack_dicom_files that calls progress(stage, done, total) as it goes; also returns the
    (index, kind, text) of each file stored whole: the reason's kind as the report names it and
    its text (None for kinds without one)."""

def _decode_progress(
    data: bytes,
    progress: Callable[[Literal["tiles"], int, int], object],
    *,
    models: Models | None = None,
    threads: int | None = None,
) -> npt.NDArray[_Sample]:
    """decode, verified, calling progress("tiles", done, total) after each tile."""

def _zstd_levels() -> tuple[int, int]:
    """The lowest and highest compression levels of the zstd library in use."""

def builtin_models() -> _BuiltinModels:
    """Identifiers and names of the built-in models."""
