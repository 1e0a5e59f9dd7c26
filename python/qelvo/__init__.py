"""Qelvo: lossless compression of medical image volumes and byte-exact DICOM archives."""

from qelvo._qelvo import (
    Models,
    __version__,
    archive_entries,
    builtin_models,
    decode,
    encode,
    info,
    pack_dicom,
    pack_dicom_files,
    restore_entries,
    unpack_dicom,
)

__all__ = [
    "Models",
    "__version__",
    "archive_entries",
    "builtin_models",
    "decode",
    "encode",
    "info",
    "pack_dicom",
    "pack_dicom_files",
    "restore_entries",
    "unpack_dicom",
]
