"""ArchiveFile: one archive file, local or at a URL, read only as far as each question needs: its
tables, its section map, its files' headers, and any of its files restored and proved by their size
and SHA-256."""

from __future__ import annotations

import collections
import os
from collections.abc import Callable, Iterable
from typing import TYPE_CHECKING, Any, Optional, cast

from qelvo import _qelvo, _storage
from qelvo._qelvo import ArchiveError, Models

if TYPE_CHECKING:
    from qelvo._qelvo import _ArchiveEntry

# sink(name, contents, error) of restore(); progress(stage, done, total) of restore() and verify().
Sink = Callable[[Optional[str], Optional[bytes], Optional[str]], object]
Progress = Callable[[str, int, int], object]
Outcome = tuple[Optional[str], Optional[bytes], Optional[str]]


def open_archive(
    path_or_url: str | os.PathLike[str],
    *,
    storage_options: dict[str, Any] | None = None,
    models: Models | None = None,
    threads: int | None = None,
) -> ArchiveFile:
    """Opens the archive file at `path_or_url` (a local path, or a URL such as s3://bucket/key
    read through fsspec with `storage_options`) for reading; see ArchiveFile. Nothing is read
    until a method asks for it. `models` decode the stacks (default: the built-in models);
    `threads` is the codec's thread count for every stack restored."""
    return ArchiveFile(_storage.source(path_or_url, storage_options), models=models, threads=threads)


class ArchiveFile:
    """An archive file: `names`, `entries()`, `headers()`, `read(name)`, `restore()`, `verify()`,
    `layout()` and `info()` each read only the tables and the sections they need. A context manager; `close()`
    releases what it holds."""

    def __init__(self, source: Any, *, models: Models | None = None, threads: int | None = None) -> None:
        self._source = source
        self.models, self.threads = models, threads

    def __enter__(self) -> ArchiveFile:
        return self

    def __exit__(self, *_: object) -> None:
        self.close()

    def close(self) -> None:
        """Releases the local copy of what was fetched from a URL (nothing for a local file)."""
        self._source.close()

    def __repr__(self) -> str:
        return f"<ArchiveFile {self._source.shown!r}>"

    @property
    def names(self) -> list[str]:
        """The archived names, in table order (a name may occur more than once)."""
        return [entry["name"] for entry in self.entries()]

    def entries(self, *, keep_going: bool = False) -> list[_ArchiveEntry]:
        """The file table, as archive_entries gives it: dicts with "index", "name", "size",
        "sha256", "stack" (None for a file stored whole) and "transcoded". Every check of
        unpack_dicom applies; with `keep_going` a damaged archive gives the entries it still holds."""
        return _qelvo._archive_entries_path(self._source.tables(), strict=not keep_going)

    def layout(self) -> dict[str, Any]:
        """archive_layout of the file: its version, size, sections (each tile and stored frame with
        the names of the files in it), the copies that fail their checks and the bytes after its end."""
        return _qelvo._archive_layout_path(self._source.described())

    def info(self) -> dict[str, int]:
        """A summary of the tables: "files", "coded", "stored_whole", "stacks", "size" (bytes of the
        archive) and "input_bytes" (bytes of the files it holds)."""
        entries = self.entries()
        coded = [entry for entry in entries if entry["stack"] is not None]
        return {
            "files": len(entries),
            "coded": len(coded),
            "stored_whole": len(entries) - len(coded),
            "stacks": len({entry["stack"] for entry in coded}),
            "size": self._source.size(),
            "input_bytes": sum(entry["size"] for entry in entries),
        }

    def read(self, name: str) -> bytes:
        """The file archived as `name`, proved by its size and SHA-256: KeyError when the archive has
        no such file, ValueError when several files share the name, ArchiveError when it cannot be
        restored or was found through damage (restore() with keep_going gives such files too)."""
        count = self.names.count(name)
        if count != 1:
            raise KeyError(name) if count == 0 else ValueError(f"{count} files are named {name!r}")
        ((_, contents, _),) = cast(list[Outcome], self.restore([name]))
        return cast(bytes, contents)  # restored strictly: a file that is not proved raised

    def restore(
        self,
        names: Iterable[str] | None = None,
        *,
        keep_going: bool = False,
        sink: Sink | None = None,
        progress: Progress | None = None,
    ) -> list[Outcome] | None:
        """Restores every file, or those of the archived `names` (KeyError for a name the archive
        lacks), decoding only the tiles they need, and gives (name, contents, error) for each as
        soon as it is restored and proved by its size and SHA-256: to sink(name, contents, error)
        when given, else in a list returned, in the order they were restored (stack by stack).

        Without `keep_going` every check of unpack_dicom applies and the first file that cannot be
        restored raises ArchiveError "{name}: {reason}", so error is always None. With it, a damaged
        archive gives what it can: (name, None, reason) for a file lost, (name, contents, caveat)
        for one proved but found through damage (its name read from a damaged table, say), and
        (None, None, reason) for an entry of a damaged table that cannot be read.
        progress("tiles", done, total), when given, is told of each tile of a stack of several."""
        asked = names if names is None or isinstance(names, str) else list(names)  # read twice
        found: list[Outcome] = []

        def keep(name: str | None, contents: bytes | None, error: str | None) -> None:
            if error is not None and not keep_going:
                raise ArchiveError(f"{name}: {error}")
            if sink is None:
                found.append((name, contents, error))
            else:
                sink(name, contents, error)

        _qelvo._restore_path(self._source.holding(asked), keep, models=self.models, names=asked,
                             strict=not keep_going, threads=self.threads, progress=progress)
        return None if sink else found

    def headers(self, names: Iterable[str] | None = None, *, keep_going: bool = False) -> list[Outcome]:
        """(name, header, error) of every file, or of those of the archived `names`, in table
        order: its bytes before its Pixel Data value (the whole file when it has
        none), read from the archive's tables and metadata without decoding any pixels; from a URL,
        only the tables and the frames of files stored whole are fetched. A header is proved by the
        file's SHA-256 only for a file stored whole (the rest of the file is not read). Errors as
        for restore()."""
        asked = names if names is None or isinstance(names, str) else list(names)
        found = _qelvo._headers_path(self._source.holding(asked, ("stored",)), names=asked, strict=not keep_going)
        for name, _, error in found:
            if error is not None and not keep_going:
                raise ArchiveError(f"{name}: {error}")
        return found

    def verify(self, *, progress: Progress | None = None) -> dict[str, Any]:
        """Restores every file as `restore(keep_going=True)` does and says what is wrong: a dict with
        "files" (restored or lost), "bytes" (restored), "failed" ([{"name", "error"}] of the files
        lost), "caveats" ([{"name", "caveat"}] of those proved through damage) and "errors" (one line
        per thing wrong: damaged tables, each damaged copy and whether its twin covers it, bytes after
        the end, the kinds of damage files were restored through, and the count of files lost; empty
        for a sound archive). progress("check", done, total) is told of each file, and
        progress("tiles", done, total) of each tile of a stack of several."""
        entries = self.entries(keep_going=True)
        failed: list[dict[str, Any]] = []
        caveats: list[dict[str, Any]] = []
        sizes: list[int] = []

        def check(name: str | None, contents: bytes | None, error: str | None) -> None:
            if contents is None:
                failed.append({"name": name or "(unreadable entry)", "error": error})
            else:
                sizes.append(len(contents))
                if error is not None:
                    caveats.append({"name": name, "caveat": error})
            if progress:
                progress("check", len(sizes) + len(failed), len(entries))

        if progress:
            progress("check", 0, len(entries))
        self.restore(keep_going=True, sink=check, progress=progress)
        total = len(sizes) + len(failed)
        damage = self._table_damage()
        errors = ([damage] if damage else []) + damage_lines(self.layout())
        errors += caveat_lines([entry["caveat"] for entry in caveats], known=errors)
        if failed:
            errors.append(f"{len(failed)} of {total} files cannot be restored")
        elif errors and not damage:  # every damaged section had a sound copy
            errors.append(f"every file is still recoverable ({total} proved by their SHA-256; "
                          "'qelvo repair' writes a sound archive)")
        return {"files": total, "bytes": sum(sizes), "failed": failed, "caveats": caveats, "errors": errors}

    def _table_damage(self) -> str | None:
        """Why the archive's tables fail their checks (its names cannot be trusted then), or None."""
        try:
            self.entries()
        except ArchiveError as error:
            return str(error)
        return None


def damage_lines(layout: dict[str, Any]) -> list[str]:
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


def caveat_lines(caveats: list[str], known: list[str]) -> list[str]:
    """One line per kind of damage that files were restored through (each caveat names one or
    more, "; "-joined), with how many files it touched; damage already in `known` lines is left out."""
    counts = collections.Counter(part for caveat in caveats for part in caveat.split("; "))
    return [f"{part} ({count} files restored through it, each proved by its SHA-256)"
            for part, count in counts.items() if part not in known]
