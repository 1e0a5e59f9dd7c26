"""Archive operations of the command line: packing with progress, and the per-file reasons for
files stored whole."""

import collections
import contextlib
import re
from pathlib import Path

import qelvo
from qelvo import _qelvo, _storage
from qelvo._durable import fsync_folder
from qelvo._files import CliError, check_output, refuse_existing, shown

_OFFSET = re.compile(r" at offset \d+")


def pack(sources, target, *, level, models, force, threads, progress, transcode, max_memory=None,
         archive_version=3, tune=False):
    """pack_dicom_files of (name, path) pairs into `target` with progress(stage, done, total)
    called at least once per stack: (report, [(index, kind, text) of each file stored whole]). A
    failure to write is reported with `target`'s name, not that of the temporary file beside it;
    the archive's name is made durable before returning (as pack_dicom_files does too, for callers
    of the library)."""
    try:
        packed = _qelvo._pack_dicom_files_progress(
            sources, target, progress, zstd_level=level, models=models, force=force, threads=threads,
            transcode=transcode, max_memory=max_memory, archive_version=archive_version, tune=tune,
        )
    except OSError as error:
        if error.filename is not None and str(error.filename) in {str(path) for _, path in sources}:
            raise  # a source that cannot be read names itself
        raise CliError(f"{shown(target)}: {error.strerror or error}") from None
    except (qelvo.CodecError, qelvo.ArchiveError) as error:
        raise CliError(f"{shown(target)}: {error}") from None
    fsync_folder(Path(target).parent)
    return packed


def refuse_output(output, force):
    """Refuses an existing output, a file or an object at a URL, unless overwriting was asked for."""
    if not _storage.is_url(output):
        return refuse_existing(output, force)
    if not force and _storage.exists(output):
        raise CliError(f"{output}: already exists (use --force to overwrite)")


@contextlib.contextmanager
def packed_into(output, force):
    """The local path to pack into: `output` itself, or for a URL a temporary file uploaded to it
    once the pack is complete, so that the object appears only then."""
    if not _storage.is_url(output):
        check_output(output, force)
        yield output
        return
    refuse_output(output, force)
    with _storage.uploaded(output) as target:
        yield target


def transcoded_counts(path):
    """{syntax: files transcoded from it} of the archive file at `path`, most first."""
    with qelvo.open_archive(path) as archive:
        counts = collections.Counter(entry["transcoded"] for entry in archive.entries())
    counts.pop(None, None)
    return dict(counts.most_common())


# The part of a caveat that says a file's name was read from a damaged instance table.
NAME_NOT_PROVED = "name not proved"


def reason_label(kind, text):
    """A reason for storing a file whole as a readable label without byte offsets, so files
    failing the same way group together: Unparsable: unexpected end of data."""
    return f"{kind}: {_OFFSET.sub('', text)}" if text else kind


def stored_counts(stored):
    """{label: files} of the files stored whole, given as (index, kind, text), labels in the
    order they first occur."""
    return dict(collections.Counter(reason_label(kind, text) for _, kind, text in stored))


def stored_reasons(names, stored):
    """{label: [names]} of the files stored whole, given as (index, kind, text), labels in the
    order they first occur."""
    grouped = {}
    for index, kind, text in stored:
        grouped.setdefault(reason_label(kind, text), []).append(names[index])
    return grouped
