"""pack_dicom_files, to a local path or to a URL: the extension's function, whose signature,
defaults, docstring and types (from its stub) it keeps."""

import errno
import inspect
import os

from qelvo import _qelvo, _storage


def pack_dicom_files(files, path, **options):
    if not _storage.is_url(path):
        return _qelvo.pack_dicom_files(files, path, **options)
    # Packed into a local temporary file and uploaded once complete: the object appears only then.
    if not options.get("force") and _storage.exists(path):
        raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), path)
    with _storage.uploaded(path) as target:
        return _qelvo.pack_dicom_files(files, target, **options)


pack_dicom_files.__doc__ = _qelvo.pack_dicom_files.__doc__
pack_dicom_files.__signature__ = inspect.signature(_qelvo.pack_dicom_files)
