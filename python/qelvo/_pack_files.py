"""pack_dicom_files, to a local path or to a URL (typed by the extension's stub, whose signature
it keeps)."""

import errno
import os

from qelvo import _qelvo, _storage


def pack_dicom_files(files, path, *, zstd_level=19, models=None, force=False, transcode=False, max_memory=None,
                     archive_version=3):
    options = dict(zstd_level=zstd_level, models=models, force=force, transcode=transcode, max_memory=max_memory,
                   archive_version=archive_version)
    if not _storage.is_url(path):
        return _qelvo.pack_dicom_files(files, path, **options)
    # Packed into a local temporary file and uploaded once complete: the object appears only then.
    if not force and _storage.exists(path):
        raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), path)
    with _storage.uploaded(path) as target:
        return _qelvo.pack_dicom_files(files, target, **options)


pack_dicom_files.__doc__ = _qelvo.pack_dicom_files.__doc__
