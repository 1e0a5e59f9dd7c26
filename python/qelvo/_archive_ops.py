"""Archive operations of the command line: packing with progress, listing, restoring and proving
archive files in place, and the per-file reasons for files stored whole."""

import collections
import re
from pathlib import Path

import qelvo
from qelvo import _qelvo
from qelvo._files import CliError, fsync_folder, shown

_OFFSET = re.compile(r" at offset \d+")


def pack(sources, target, *, level, models, force, threads, progress, transcode, max_memory=None,
         archive_version=3):
    """pack_dicom_files of (name, path) pairs into `target` with progress(stage, done, total)
    called at least once per stack: (report, [(index, kind, text) of each file stored whole]). A
    failure to write is reported with `target`'s name, not that of the temporary file beside it;
    the archive's name is made durable before returning (as pack_dicom_files does too, for callers
    of the library)."""
    try:
        packed = _qelvo._pack_dicom_files_progress(
            sources, target, progress, zstd_level=level, models=models, force=force, threads=threads,
            transcode=transcode, max_memory=max_memory, archive_version=archive_version,
        )
    except OSError as error:
        if error.filename is not None and str(error.filename) in {str(path) for _, path in sources}:
            raise  # a source that cannot be read names itself
        raise CliError(f"{shown(target)}: {error.strerror or error}") from None
    except (qelvo.CodecError, qelvo.ArchiveError) as error:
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
    its size and SHA-256 (name None for an entry of a damaged table that cannot be read); a file
    proved but found through damage (its name read from a damaged table, say) comes with both.
    `names` restricts it to those archived files (KeyError for a name the archive lacks);
    progress("tiles", done, total), when given, is told of each tile of a stack of several."""
    _qelvo._restore_path(path, sink, models=models, names=names, strict=strict, threads=threads, progress=progress)


def layout_at(path):
    """archive_layout() of the archive file at `path`, read in place: its version, size, sections,
    the copies that fail their checks ("damage") and the bytes after its end."""
    return _qelvo._archive_layout_path(path)


def damage_lines(layout):
    """One line per copy of a section that fails its checks, saying whether the other copy
    covers it, and one for bytes after the archive's end."""
    lines = []
    for damage in layout["damage"]:
        other = "trailing" if damage["copy"] == "leading" else "leading"
        cover = f"the {other} copy serves" if damage["covered"] else f"the {other} copy is damaged too"
        lines.append(f"{damage['section']}: {damage['copy']} copy damaged, {cover}")
    if layout["trailing_bytes"]:
        lines.append(f"{layout['trailing_bytes']} bytes after the end of the archive")
    return lines


# The part of a caveat that says a file's name was read from a damaged instance table.
NAME_NOT_PROVED = "name not proved"


def caveat_lines(caveats, known):
    """One line per kind of damage that files were restored through (each caveat names one or
    more, "; "-joined), with how many files it touched; damage already in `known` lines is left out."""
    counts = collections.Counter(part for caveat in caveats for part in caveat.split("; "))
    return [f"{part} ({count} files restored through it, each proved by its SHA-256)"
            for part, count in counts.items() if part not in known]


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
