"""Where an archive's bytes come from: a local file read in place, or an object in storage reached by
URL (s3://, or any scheme fsspec knows) read by exact byte ranges into a sparse local copy.

A version 3 archive ends with a trailer holding a copy of every table, metadata frame and stack
head, closed by a footer that locates it: its last bytes and the trailer are fetched, every copy is
also written where its first copy lies (the copies are identical, each checked by its CRC-32C
when read), and the local copy then reads as the archive does, minus the tiles and stored frames
not fetched yet. A file asked for costs the tile and stored sections the section map names it in;
the section map's report of damaged copies costs the first copies too.
An archive of another version, or one whose copies fail their checks, is fetched whole, so that
damage is read and reported exactly as from a local file. fsspec and the storage's library are
imported only when a URL is used."""

from __future__ import annotations

import contextlib
import errno
import os
import re
import struct
import tempfile
from pathlib import Path
from typing import Any

from qelvo import _qelvo
from qelvo._qelvo import ArchiveError

# What the storage libraries raise without an errno.
_ERRNO = {FileNotFoundError: errno.ENOENT, PermissionError: errno.EACCES}
_URL = re.compile(r"[a-zA-Z][a-zA-Z0-9+.-]*://")
# The first read of an archive is its last 1/64, within these bounds: the trailer (tables, metadata
# frames and stack heads) of a CT series is about a hundredth of its archive, and a trailer larger
# than the guess costs one more read.
TAIL_BYTES = (4 * 1024, 64 * 1024)
# The footer: magic, version, flags, trailer_offset, directory_offset, CRC-32C (little endian).
_FOOTER = struct.Struct("<4sHHQQI")
_FOOTER_MAGIC = b"\x89QVT"
# Sections that hold files' contents rather than describe the archive.
_CONTENTS = {"tile", "stored", "stack", "unused"}
# Copies in the trailer and the first copy each stands for.
_FIRST_COPY = {"instance_table_copy": "instance_table", "metadata_copy": "metadata", "stack_head_copy": "stack_head"}


def is_url(path):
    """True for a URL with a scheme (s3://bucket/key), False for a local path."""
    return isinstance(path, str) and _URL.match(path) is not None


def source(path_or_url: Any, storage_options: dict[str, Any] | None) -> Any:
    """A LocalFile or a StoredObject for the archive at `path_or_url`."""
    if is_url(path_or_url):
        return StoredObject(path_or_url, storage_options or {})
    if storage_options is not None:
        raise ValueError("storage_options apply to URLs only")
    return LocalFile(path_or_url)


def filesystem(url, storage_options=None):
    """(fsspec filesystem, path within it) of `url`, with the storage's own configuration
    (for S3 the AWS variables and files) and `storage_options` over it."""
    import fsspec  # only when a URL is used

    return fsspec.core.url_to_fs(url, **(storage_options or {}))


@contextlib.contextmanager
def named(url):
    """Failures of the storage's library (missing credentials, a refused request) as OSError
    naming `url`; OSError as they are, with `url` as their file name."""
    try:
        yield
    except ModuleNotFoundError:  # fsspec itself: told with the extra that installs it
        raise
    except OSError as error:
        if error.filename is not None:
            raise
        code = error.errno or _ERRNO.get(type(error))
        detail = str(error) if error.strerror is None else ""
        text = error.strerror or (os.strerror(code) if code else "")
        if detail and detail not in url:  # more than the key the library names
            text = f"{text} ({detail})" if text else detail
        raise OSError(code or errno.EIO, text or type(error).__name__, url) from error
    except Exception as error:
        raise OSError(errno.EIO, str(error) or type(error).__name__, url) from error


def exists(url):
    with named(url):
        fs, key = filesystem(url)
        return fs.exists(key)


def read(url, length=None):
    """The object at `url` whole, or its first `length` bytes (fewer when it is shorter)."""
    with named(url):
        fs, key = filesystem(url)
        return fs.cat_file(key) if length is None else fs.cat_file(key, start=0, end=length)


def upload(path, url):
    """Copies the local file at `path` to the object at `url`. The object appears only when
    complete: object stores make it visible when its one PUT, or its multipart upload, completes."""
    with named(url):
        fs, key = filesystem(url)
        fs.put_file(os.fspath(path), key)


@contextlib.contextmanager
def uploaded(url):
    """A local temporary path to write the object at `url` into, uploaded once the block completes:
    a block that fails or is interrupted leaves no object."""
    with tempfile.TemporaryDirectory(prefix="qelvo-") as folder:
        target = Path(folder, "upload")
        yield target
        upload(target, url)


class LocalFile:
    """A local archive file, read in place."""

    def __init__(self, path):
        self.shown = os.fsdecode(path)
        self._path = path

    def size(self):
        return os.path.getsize(self._path)

    def tables(self):
        """A local path holding the archive's tables."""
        return self._path

    def holding(self, names, kinds=None):
        """A local path holding the tables and the sections of the files `names` (None: all), of
        the section kinds `kinds` ("tile", "stored"; None: both)."""
        return self._path

    def described(self):
        """A local path holding every byte that describes the archive, each copy as it is stored."""
        return self._path

    def close(self):
        pass


class StoredObject:
    """An archive in object storage, fetched into a sparse local copy a byte range at a time."""

    def __init__(self, url, storage_options):
        self.shown = url
        with named(url):
            self._fs, self._key = filesystem(url, storage_options)
        self._folder = tempfile.TemporaryDirectory(prefix="qelvo-")
        self._path = Path(self._folder.name) / "archive.qvd"
        self._size = None
        self._fetched = []  # [start, end) of each range in the local copy
        self._tables = False

    def size(self):
        if self._size is None:
            with named(self.shown):
                self._size = self._fs.size(self._key)
            with open(self._path, "wb") as file:
                file.truncate(self._size)
        return self._size

    def tables(self):
        if self._tables:
            return self._path
        size = self.size()
        low, high = TAIL_BYTES
        tail_start = max(0, size - min(max(size // 64, low), high))
        self._fetch([(tail_start, size)])
        trailer = self._trailer_offset(tail_start)
        if trailer is None:
            return self._fetch_whole()
        if trailer < tail_start:
            self._fetch([(trailer, tail_start)])
        try:
            self._copy_forward(_qelvo._archive_layout_path(self._path)["sections"])
            sound = not _qelvo._archive_layout_path(self._path)["damage"]
        except (ArchiveError, KeyError):  # a trailer too damaged to give a section map
            sound = False
        if not sound:
            return self._fetch_whole()
        self._tables = True
        return self._path

    def holding(self, names, kinds=None):
        if names is None and kinds is None:
            return self._fetch_whole()
        sections = _qelvo._archive_layout_path(self.tables())["sections"]
        wanted = None if names is None else set(names)
        self._fetch([(section["offset"], section["offset"] + section["length"]) for section in sections
                     if section.get("files") and (kinds is None or section["kind"] in kinds)
                     and (wanted is None or not wanted.isdisjoint(section["files"]))])
        return self._path

    def described(self):
        sections = _qelvo._archive_layout_path(self.tables())["sections"]
        self._fetch([(section["offset"], section["offset"] + section["length"]) for section in sections
                     if section["kind"] not in _CONTENTS])
        return self._path

    def close(self):
        self._folder.cleanup()

    def _trailer_offset(self, tail_start):
        """The trailer's offset that a version 3 footer names, or None without such a footer."""
        size = self.size()
        if size - tail_start < _FOOTER.size:
            return None
        with open(self._path, "rb") as file:
            file.seek(size - _FOOTER.size)
            magic, version, _, trailer, directory, _ = _FOOTER.unpack(file.read(_FOOTER.size))
        if magic != _FOOTER_MAGIC or version != 3 or not trailer <= directory < size:
            return None
        return trailer

    def _copy_forward(self, sections):
        """Writes each trailer copy where its first copy lies, unless that was fetched: the
        directory at the start, the instance table, and each stack's metadata frame and head."""
        first = {(section["kind"], section.get("stack")): section for section in sections}
        copies = [(first[_FIRST_COPY[section["kind"]], section.get("stack")], section)
                  for section in sections if section["kind"] in _FIRST_COPY]
        directory = first["directory_copy", None]
        copies.append(({"offset": 0, "length": directory["length"]}, directory))
        with open(self._path, "r+b") as file:
            for target, copy in copies:
                end = target["offset"] + target["length"]
                if target["length"] == copy["length"] and not self._held(target["offset"], end):
                    os.pwrite(file.fileno(), os.pread(file.fileno(), copy["length"], copy["offset"]),
                              target["offset"])

    def _fetch_whole(self):
        self._tables = True
        self._fetch([(0, self.size())])
        return self._path

    def _held(self, start, end):
        return any(a <= start and end <= b for a, b in self._fetched)

    def _fetch(self, ranges):
        """Fetches the byte ranges not fetched yet, adjacent ones as one request, all at once."""
        missing = {(start, end) for start, end in ranges if start < end and not self._held(start, end)}
        merged = []
        for start, end in sorted(missing):
            if merged and start <= merged[-1][1]:
                merged[-1][1] = max(merged[-1][1], end)
            else:
                merged.append([start, end])
        if not merged:
            return
        with named(self.shown):
            parts = self._fs.cat_ranges([self._key] * len(merged), [start for start, _ in merged],
                                        [end for _, end in merged], on_error="return")
        with open(self._path, "r+b") as file:
            for (start, end), part in zip(merged, parts):
                if isinstance(part, BaseException):
                    raise OSError(errno.EIO, f"cannot read bytes {start} to {end}: {part}", self.shown) from part
                if len(part) != end - start:
                    raise OSError(errno.EIO, f"short read: {len(part)} of {end - start} bytes at offset {start}",
                                  self.shown)
                os.pwrite(file.fileno(), part, start)
        self._fetched += merged
