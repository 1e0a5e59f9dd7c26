"""File-system side of the command line: walking sources, atomic writes, safe restore paths and
unpacking through a staging folder."""

import contextlib
import importlib
import os
import re
import shutil
import signal
import tempfile
import threading
from pathlib import Path

from qelvo._durable import fsync_folder


class CliError(Exception):
    """A failure the command line reports as one line, without a traceback."""


def shown(path):
    """A path as it prints: bytes that are not UTF-8 as backslash escapes."""
    if isinstance(path, int):  # a file descriptor
        return str(path)
    return os.fsencode(path).decode("utf-8", "backslashreplace")


def walk_sources(sources):
    """(name, path) for every file under the given files and folders. A folder gives its files
    recursively, sorted, named relative to it with `/` separators; a file gives its own name.
    With several sources, a folder's names start with the folder's own name (`ct_head/IM0000.dcm`),
    so that exports repeating file names in every series folder stay apart. Symbolic links are
    followed, to files and to folders; a link leading back to a folder it lies in is a loop and
    refused, as are broken links, other kinds of files, empty folders and names that are not UTF-8
    (archived names are), all before any work."""
    found, origin = [], {}
    for source in sources:
        root = Path(source)
        if root.is_dir():
            prefix = _folder_name(root) + "/" if len(sources) > 1 else ""
            entries = sorted((prefix + name, path) for name, path in _files_below(root))
            if not entries:
                raise CliError(f"{shown(source)}: no files found")
        else:
            _check_file(root)
            entries = [(root.name, root)]
        for name, path in entries:
            _check_utf8(name, path)
            if name in origin:
                raise CliError(f"two sources give the name {name!r}: {shown(origin[name])} and {shown(path)}")
            origin[name] = path
            found.append((name, path))
    return found


def _folder_name(root):
    """The folder's own name as the user gave it (a link keeps its name; `.` is the current folder's)."""
    return Path(os.path.abspath(root)).name


def _files_below(root):
    """(name relative to `root`, path) of every file below it, links followed, loops refused."""

    def visit(folder, prefix, above):
        identity = _identity(folder)
        if identity in above:
            raise CliError(f"{shown(folder)}: a symbolic link loop (it leads back to {shown(above[identity])})")
        above = {**above, identity: folder}
        with os.scandir(folder) as listing:
            entries = list(listing)
        for entry in entries:
            path = Path(entry.path)
            if entry.is_dir():
                yield from visit(path, prefix + entry.name + "/", above)
            else:
                _check_file(path)
                yield prefix + entry.name, path

    return visit(root, "", {})


def _identity(folder):
    status = os.stat(folder)
    return status.st_dev, status.st_ino


def _check_file(path):
    if path.is_file():
        return
    if path.is_symlink() and not path.exists():
        raise CliError(f"{shown(path)}: a broken symbolic link")
    if path.exists():
        raise CliError(f"{shown(path)}: neither a regular file nor a folder")
    raise CliError(f"{shown(path)}: no such file or folder")


def _check_utf8(name, path):
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        raise CliError(f"{shown(path)}: the name is not valid UTF-8 (archived names are); rename it") from None


@contextlib.contextmanager
def errors_name(path):
    """File-system failures reported with the user's path, not that of a temporary file (and a
    full disk, whose error carries no path, with one)."""
    try:
        yield
    except OSError as error:
        raise CliError(f"{shown(path)}: {error.strerror or error}") from None


def refuse_existing(path, force):
    """Refuses an existing output (a dangling link counts) unless overwriting was asked for."""
    path = Path(path)
    if path.is_dir():
        raise CliError(f"{shown(path)}: is a folder")
    if not force and (path.exists() or path.is_symlink()):
        raise CliError(f"{shown(path)}: already exists (use --force to overwrite)")


def check_output(path, force):
    """Before any work: the output's folder must exist, and the output must not (unless `force`)."""
    folder = Path(path).parent
    if not folder.is_dir():
        raise CliError(f"{shown(folder)}: no such folder")
    refuse_existing(path, force)


def write_atomic(path, data, *, force):
    """Writes `data` to a temporary file beside `path`, then renames it into place and makes the
    rename durable, so an interrupted or failed write never leaves a partial `path`. An existing
    link at `path` is replaced, never followed."""
    path = Path(path)
    refuse_existing(path, force)
    with errors_name(path):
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
        fsync_folder(path.parent)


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


def unrestorable_name(names):
    """The first archived name that cannot be restored to disk, as (name, reason): one that is
    unsafe, given twice, or both a file and the folder of another; None when all can."""
    seen = set()
    for name in names:
        reason = unsafe_name_reason(name)
        if reason:
            return name, reason
        if name in seen:
            return name, "the archive names it twice"
        seen.add(name)
    for name in names:
        parts = name.split("/")
        for depth in range(1, len(parts)):
            if "/".join(parts[:depth]) in seen:
                return "/".join(parts[:depth]), "the archive names it both as a file and as a folder"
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
        raise CliError(f"refusing to restore {name!r}: it resolves outside {shown(root)} ({shown(resolved)})")
    return Path(root, name)


def plan_restore(root, names, force):
    """Checks every name before anything is written: each must be restorable (see
    unrestorable_name), stay under `root` and (without `force`) not be on disk already. Returns
    the target paths in order."""
    problem = unrestorable_name(names)
    if problem:
        raise CliError(f"refusing to restore {problem[0]!r}: {problem[1]}")
    targets = [restore_path(root, name) for name in names]
    for target in targets:
        refuse_existing(target, force)
    return targets


class Staging:
    """An unpack under `root` through a temporary folder inside it: each file is written there as
    soon as it is restored, and all are moved into place only once every one is written
    (`commit`). A failed or interrupted unpack so leaves `root` as it was, files it would have
    overwritten included, and takes away the folders it made."""

    def __init__(self, root):
        self.root = Path(root)
        with errors_name(self.root):
            self._made = make_folders(self.root)
            self._folder = Path(tempfile.mkdtemp(dir=self.root, prefix=".qelvo-unpack-"))
        self._staged = {}

    def write(self, name, contents, target):
        """Stages the archived file `name`; failures name `target`, where it would have gone."""
        staged = self._folder / name
        with errors_name(target):
            staged.parent.mkdir(parents=True, exist_ok=True)
            with open(staged, "wb") as stream:
                stream.write(contents)
                stream.flush()
                os.fsync(stream.fileno())
        self._staged[name] = staged

    def commit(self, force):
        """Moves every staged file into place, after checking all targets again (the disk may have
        changed meanwhile); renames only, with Ctrl-C held back until they are done."""
        targets = plan_restore(self.root, list(self._staged), force)
        folders = set()
        with _interrupt_deferred():
            for (name, staged), target in zip(self._staged.items(), targets):
                with errors_name(target):
                    target.parent.mkdir(parents=True, exist_ok=True)
                    os.replace(staged, target)
                folders.update(folder for folder in (target.parent, *target.parent.parents) if _under(folder, self.root))
            for folder in folders | {self.root} | {made.parent for made in self._made}:
                fsync_folder(folder)
            shutil.rmtree(self._folder)

    def discard(self):
        shutil.rmtree(self._folder, ignore_errors=True)
        remove_empty(self._made)

    def __enter__(self):
        return self

    def __exit__(self, kind, error, traceback):
        if kind is not None:
            self.discard()


def make_folders(folder):
    """Makes `folder` and its missing parents; the ones it made, outermost first."""
    folder = Path(folder)
    missing = [parent for parent in (folder, *folder.parents) if not parent.exists()]
    folder.mkdir(parents=True, exist_ok=True)
    return list(reversed(missing))


def remove_empty(made):
    """Takes away the folders make_folders made, innermost first, as far as they are empty."""
    for folder in reversed(made):
        with contextlib.suppress(OSError):
            folder.rmdir()


def _under(folder, root):
    return folder == root or root in folder.parents


@contextlib.contextmanager
def _interrupt_deferred():
    """Holds Ctrl-C back (on the main thread) until the block is done, then raises it."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    caught = []
    previous = signal.signal(signal.SIGINT, lambda *_: caught.append(True))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
    if caught:
        raise KeyboardInterrupt


# The extra of the package that installs each optional module the command line uses.
_EXTRAS = {"pydicom": "cli", "tqdm": "cli", "nibabel": "nifti", "distributed": "dask", "dask": "dask", "fsspec": "s3",
           "s3fs": "s3", "pyarrow": "catalog"}


def missing_module(name, purpose="this command"):
    """The one line telling that an optional module is missing, and the extra that installs it."""
    module = (name or "").split(".")[0]
    extra = _EXTRAS.get(module)
    install = f" (pip install 'qelvo[{extra}]')" if extra else ""
    return f"{purpose} needs the Python module {module}{install}"


def optional_module(name, purpose):
    """Imports an optional module, or refuses with missing_module's line."""
    try:
        return importlib.import_module(name)
    except ModuleNotFoundError:
        raise CliError(missing_module(name, purpose)) from None
