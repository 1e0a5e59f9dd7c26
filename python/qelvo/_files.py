"""File-system side of the command line: walking sources, atomic writes, safe restore paths."""

import os
import re
import tempfile
from pathlib import Path


class CliError(Exception):
    """A failure the command line reports as one line, without a traceback."""


def walk_sources(sources):
    """(name, path) for every file under the given files and folders. A folder gives its files
    recursively, sorted, named relative to it with `/` separators; a file gives its own name.
    Symbolic links to folders are not followed (no loops); links to files are read."""
    found, origin = [], {}
    for source in sources:
        root = Path(source)
        if root.is_dir():
            below = [(path.relative_to(root).as_posix(), path) for path in _files_below(root)]
            entries = sorted(below, key=lambda entry: entry[0])
        elif root.is_file():
            entries = [(root.name, root)]
        else:
            raise CliError(f"{source}: no such file or folder")
        for name, path in entries:
            if name in origin:
                raise CliError(f"two sources give the name {name!r}: {origin[name]} and {path}")
            origin[name] = path
            found.append((name, path))
    return found


def _files_below(root):
    for folder, subfolders, names in os.walk(root):
        subfolders.sort()
        for name in names:
            path = Path(folder, name)
            if path.is_file():
                yield path


def refuse_existing(path, force):
    """Refuses an existing output (a dangling link counts) unless overwriting was asked for."""
    path = Path(path)
    if path.is_dir():
        raise CliError(f"{path}: is a folder")
    if not force and (path.exists() or path.is_symlink()):
        raise CliError(f"{path}: already exists (use --force to overwrite)")


def check_output(path, force):
    """Before any work: the output's folder must exist, and the output must not (unless `force`)."""
    folder = Path(path).parent
    if not folder.is_dir():
        raise CliError(f"{folder}: no such folder")
    refuse_existing(path, force)


def write_atomic(path, data, *, force):
    """Writes `data` to a temporary file beside `path`, then renames it into place, so an
    interrupted or failed write never leaves a partial `path`. An existing link at `path` is
    replaced, never followed."""
    path = Path(path)
    refuse_existing(path, force)
    descriptor, temporary = tempfile.mkstemp(dir=path.parent, prefix=".qelvo-", suffix=".part")
    try:
        with os.fdopen(descriptor, "wb") as stream:
            stream.write(data)
            stream.flush()
            os.fsync(stream.fileno())
        os.chmod(temporary, 0o666 & ~_umask())
        os.replace(temporary, path)
    except BaseException:
        Path(temporary).unlink(missing_ok=True)
        raise


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


_DRIVE = re.compile(r"^[A-Za-z]:")


def unsafe_name_reason(name):
    """Why an archived name cannot be restored under a folder, or None when it can. Archives
    store relative names with `/` separators; anything else could land outside the folder."""
    if "\0" in name:
        return "it contains a NUL character"
    if "\\" in name:
        return "it contains a backslash"
    if name.startswith("/"):
        return "it is absolute"
    if _DRIVE.match(name):
        return "it starts with a drive"
    parts = name.split("/")
    if ".." in parts:
        return "it has a '..' component"
    if any(part in ("", ".") for part in parts):
        return "it has an empty or '.' component"
    return None


def restore_path(root, name):
    """The path under `root` where the archived file `name` goes; refuses a name that is unsafe
    or that resolves outside `root`, following any symbolic link already on disk."""
    reason = unsafe_name_reason(name)
    if reason:
        raise CliError(f"refusing to restore {name!r}: {reason}")
    real_root = os.path.realpath(root)
    resolved = os.path.realpath(os.path.join(real_root, name))
    if os.path.commonpath([real_root, resolved]) != real_root or resolved == real_root:
        raise CliError(f"refusing to restore {name!r}: it resolves outside {root} ({resolved})")
    return Path(root, name)


def plan_restore(root, names, force):
    """Checks every name before anything is written: each must be safe, unique, not a folder of
    another name, and (without `force`) not already on disk. Returns the target paths in order."""
    targets = [restore_path(root, name) for name in names]
    seen = set()
    for name in names:
        if name in seen:
            raise CliError(f"the archive names {name!r} twice")
        seen.add(name)
    for name in names:
        parts = name.split("/")
        for depth in range(1, len(parts)):
            if "/".join(parts[:depth]) in seen:
                raise CliError(f"the archive names {'/'.join(parts[:depth])!r} both as a file and as a folder")
    for target in targets:
        refuse_existing(target, force)
    return targets
