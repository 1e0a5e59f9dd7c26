"""Archive operations of the command line: packing with progress, listing, restoring and proving
archive files in place, and the per-file reasons for files stored whole."""

import collections
import re
from pathlib import Path

import qelvo
from qelvo import _qelvo
from qelvo._files import CliError, fsync_folder, shown

_OFFSET = re.compile(r" at offset \d+")
_DEBUG_FORM = re.compile(r'^(\w+)\("(.*)"\)$', re.DOTALL)


def pack(sources, target, *, level, models, force, threads, progress, transcode):
    """pack_dicom_files of (name, path) pairs into `target` with progress(stage, done, total)
    called at least once per stack: (report, [(index, reason) of each file stored whole]). A
    failure to write is reported with `target`'s name, not that of the temporary file beside it;
    the archive's name is made durable before returning."""
    try:
        packed = _qelvo._pack_dicom_files_progress(
            sources, target, progress, zstd_level=level, models=models, force=force, threads=threads,
            transcode=transcode,
        )
    except OSError as error:
        if error.filename is not None and str(error.filename) in {str(path) for _, path in sources}:
            raise  # a source that cannot be read names itself
        raise CliError(f"{shown(target)}: {error.strerror or error}") from None
    except (RuntimeError, ValueError) as error:
        raise CliError(f"{shown(target)}: {error}") from None
    fsync_folder(Path(target).parent)
    return packed


def transcoded_counts(path):
    """{syntax: files transcoded from it} of the archive file at `path`, most first."""
    counts = collections.Counter(entry["transcoded"] for entry in entries_at(path, strict=True))
    counts.pop(None, None)
    return dict(counts.most_common())


def entries(data, models=None):
    """The archive's file table: dicts with "index", "name", "size", "sha256", "stack"."""
    return qelvo.archive_entries(data, models=models)


def entries_at(path, *, strict):
    """entries() of the archive file at `path`, read in place. With `strict` every check of
    unpack_dicom applies; without, a damaged archive gives the entries it still holds."""
    return _qelvo._archive_entries_path(path, strict=strict)


def restore_at(path, sink, *, models=None, names=None, strict=False, threads=None, progress=None):
    """Restores the archive file at `path` stack by stack, read in place, and calls
    sink(name, contents or None, error or None) as soon as each file is restored and proved by
    its size and SHA-256 (name None for an entry of a damaged table that cannot be read).
    `names` restricts it to those archived files (KeyError for a name the archive lacks);
    progress("tiles", done, total), when given, is told of each tile of a stack of several."""
    _qelvo._restore_path(path, sink, models=models, names=names, strict=strict, threads=threads, progress=progress)


def reason_label(key):
    """A report key such as Unparsable("unexpected end of data at offset 12") as a readable
    label without byte offsets, so files failing the same way group together."""
    match = _DEBUG_FORM.match(key)
    if not match:
        return key
    text = match.group(2).replace('\\"', '"').replace("\\\\", "\\")
    return f"{match.group(1)}: {_OFFSET.sub('', text)}"


def stored_counts(report):
    """The report's "stored" counts merged under readable labels, in the report's order."""
    counts = {}
    for key, count in report["stored"].items():
        label = reason_label(key)
        counts[label] = counts.get(label, 0) + count
    return counts


def stored_reasons(names, stored, report):
    """{label: [names]} for the files stored whole, given as (index, reason) pairs, labels in the
    report's order."""
    grouped = {}
    for index, key in stored:
        grouped.setdefault(reason_label(key), []).append(names[index])
    return {label: grouped[label] for label in sorted(grouped, key=list(stored_counts(report)).index)}
