"""The catalogue: one row per archived file (where it is, its size and SHA-256, and the attributes
that find it), read from each archive's tables and metadata without decoding any pixels, written
as a Parquet file that pandas, DuckDB or any Parquet reader queries."""

from __future__ import annotations

import concurrent.futures
import io
import os
import warnings
from pathlib import Path
from typing import Any

import qelvo
from qelvo import _archive_ops, _storage
from qelvo._files import CliError, optional_module, write_atomic

ARCHIVE_SUFFIX = ".qvd"
# The attributes of each file, in column order: text values, then integers.
TEXT_ATTRIBUTES = ("PatientID", "StudyInstanceUID", "SeriesInstanceUID", "SOPInstanceUID", "Modality", "StudyDate",
                   "SeriesDescription")
INTEGER_ATTRIBUTES = ("InstanceNumber", "Rows", "Columns")
ATTRIBUTES = TEXT_ATTRIBUTES + INTEGER_ATTRIBUTES
# Archives read at once: reading one from object storage waits on a few requests.
PARALLEL_READS = 8


def schema(pyarrow: Any) -> Any:
    """The catalogue's columns; an attribute a file lacks is null."""
    return pyarrow.schema(
        [("archive", pyarrow.string()), ("name", pyarrow.string()), ("size", pyarrow.int64()),
         ("sha256", pyarrow.string())]
        + [(keyword, pyarrow.string()) for keyword in TEXT_ATTRIBUTES]
        + [(keyword, pyarrow.int64()) for keyword in INTEGER_ATTRIBUTES])


def archives_in(inputs: list[str]) -> list[str]:
    """The archives that `inputs` name, in order and each once: an archive file or URL as given, a
    folder's or a URL prefix's *.qvd files, recursively, sorted. Local paths are made absolute, so
    that a row's `archive` opens from anywhere."""
    found: dict[str, None] = {}
    for given in inputs:
        if _storage.is_url(given):
            with _storage.named(given):
                fs, key = _storage.filesystem(given)
                if fs.isdir(key):
                    scheme = given.split("://", 1)[0]
                    found.update((f"{scheme}://{path}", None) for path in sorted(fs.find(key))
                                 if path.endswith(ARCHIVE_SUFFIX))
                else:
                    found[given] = None
        elif os.path.isdir(given):
            found.update((os.path.abspath(path), None) for path in sorted(Path(given).rglob(f"*{ARCHIVE_SUFFIX}"))
                         if path.is_file())
        else:
            found[os.path.abspath(given)] = None
    return list(found)


def attributes(header: bytes, pydicom: Any) -> dict[str, Any]:
    """The catalogue's attributes of a file from its bytes before its pixel data; those it lacks,
    or that do not parse, are None. Not thread-safe: it silences pydicom's warnings for the call."""
    values: dict[str, Any] = dict.fromkeys(ATTRIBUTES)
    with warnings.catch_warnings():  # pydicom's complaints about odd values are not ours to show
        warnings.simplefilter("ignore")
        try:
            dataset = pydicom.dcmread(io.BytesIO(header), force=True, stop_before_pixels=True,
                                      specific_tags=list(ATTRIBUTES))
        except Exception:  # not a data set pydicom reads
            return values
        for keyword in ATTRIBUTES:
            try:
                value = dataset.get(keyword)
                if value is None or value == "":
                    continue
                if keyword in INTEGER_ATTRIBUTES:
                    values[keyword] = int(value[0] if isinstance(value, pydicom.multival.MultiValue) else value)
                else:
                    values[keyword] = str(value)
            except Exception:  # a value that is not what its keyword says
                pass
    return values


def headers_of(archive: str) -> list[tuple[dict[str, Any], bytes]]:
    """(entry, header) of each file of `archive`, in its table's order; ArchiveError or OSError
    when it cannot be read."""
    with qelvo.open_archive(archive) as opened:
        entries, headers = opened.entries(), opened.headers()  # both in table order
    return [(entry, header) for entry, (_, header, _) in zip(entries, headers, strict=True)]


def index(inputs: list[str], output: str, *, update: bool = False, force: bool = False) -> tuple[int, int, list[str]]:
    """Writes the catalogue of the archives `inputs` name to `output` (a path or a URL): with
    `update`, the rows already in `output` are kept and only archives not yet in it are read.
    Returns (rows written, archives read, one line per archive that could not be read)."""
    pyarrow = optional_module("pyarrow", "qelvo index")
    parquet = optional_module("pyarrow.parquet", "qelvo index")
    pydicom = optional_module("pydicom", "qelvo index")
    kept = _read_existing(output, parquet) if update else None
    if kept is None:
        _archive_ops.refuse_output(output, force)
    done = set(kept.column("archive").to_pylist()) if kept is not None else set()
    todo = [archive for archive in archives_in(inputs) if archive not in done]
    failures: list[str] = []
    rows: list[dict[str, Any]] = []
    with concurrent.futures.ThreadPoolExecutor(PARALLEL_READS) as pool:  # the headers are parsed here, in order
        for archive, future in [(archive, pool.submit(headers_of, archive)) for archive in todo]:
            try:
                read = future.result()
            except (qelvo.ArchiveError, OSError) as error:
                failures.append(f"{archive}: {error}")
                continue
            rows += [{"archive": archive, "name": entry["name"], "size": entry["size"], "sha256": entry["sha256"]}
                     | attributes(header, pydicom) for entry, header in read]
    table = pyarrow.Table.from_pylist(rows, schema=schema(pyarrow))
    if kept is not None:
        table = pyarrow.concat_tables([kept.cast(schema(pyarrow)), table])
    _write(table, output, parquet)
    return table.num_rows, len(todo), failures


def _read_existing(output: str, parquet: Any) -> Any:
    """The catalogue at `output`, or None when there is none yet."""
    try:
        if _storage.is_url(output):
            if not _storage.exists(output):
                return None
            with _storage.named(output):
                fs, key = _storage.filesystem(output)
                with fs.open(key, "rb") as stream:
                    return parquet.read_table(stream)
        return parquet.read_table(output) if os.path.exists(output) else None
    except OSError:
        raise
    except Exception as error:  # not a Parquet file
        raise CliError(f"{output}: not a catalogue ({error})") from None


def _write(table: Any, output: str, parquet: Any) -> None:
    """Writes the catalogue beside `output` and moves it into place (or uploads it) only when
    complete, so that an interrupted run leaves the previous catalogue whole."""
    buffer = io.BytesIO()
    parquet.write_table(table, buffer)
    if _storage.is_url(output):
        with _storage.uploaded(output) as local:
            local.write_bytes(buffer.getvalue())
        return
    write_atomic(output, buffer.getvalue(), force=True)
