"""Qelvo: lossless compression of medical image volumes and byte-exact DICOM archives."""

from typing import TYPE_CHECKING

from qelvo._qelvo import (
    ArchiveError,
    CodecError,
    Models,
    __version__,
    archive_entries,
    archive_layout,
    builtin_models,
    decode,
    encode,
    info,
    pack_dicom,
    restore_entries,
    unpack_dicom,
)
from qelvo._archive_file import ArchiveFile, open_archive

if TYPE_CHECKING:
    from qelvo._qelvo import pack_dicom_files
else:  # the same function, which also writes to a URL
    from qelvo._pack_files import pack_dicom_files

__all__ = [
    "ArchiveError",
    "ArchiveFile",
    "CodecError",
    "Models",
    "__version__",
    "archive_entries",
    "archive_layout",
    "builtin_models",
    "decode",
    "encode",
    "info",
    "open_archive",
    "pack_dicom",
    "pack_dicom_files",
    "restore_entries",
    "unpack_dicom",
]
