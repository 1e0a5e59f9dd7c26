"""The `qelvo` command: pack, unpack, verify and inspect DICOM archives; encode and decode volumes."""

import argparse
import contextlib
import inspect
import io
import os
import sys
import time
from pathlib import Path

import numpy as np

import qelvo
from qelvo import _archive_ops, _nifti, _split
from qelvo._files import CliError, check_output, plan_restore, restore_path, walk_sources, write_atomic
from qelvo._progress import Progress

CONTAINER_MAGIC = b"\x89QLV"
ARCHIVE_MAGIC = b"\x89QVD"
EXIT_FAILURE, EXIT_USAGE, EXIT_INTERRUPTED = 1, 2, 130
# The zstd level defaults to pack_dicom's own.
_PACK_DICOM = inspect.signature(qelvo.pack_dicom).parameters


def main(argv=None):
    """Runs the command line; returns the exit status (0 success, 1 failure, 2 usage, 130 interrupted)."""
    parser = _parser()
    try:
        args, extra = parser.parse_known_args(argv)
        # argparse gives positionals one chance: NAMEs after `unpack ARCHIVE -o DIR` come back here.
        if extra and hasattr(args, "names") and not any(item.startswith("-") for item in extra):
            args.names += extra
        elif extra:
            parser.error(f"unrecognized arguments: {' '.join(extra)}")
        if args.run is _pack:
            _check_pack_options(parser, args)
    except SystemExit as stop:  # --help, --version and usage errors
        return stop.code
    try:
        return args.run(args) or 0
    except CliError as error:
        return _fail(error)
    except BrokenPipeError:  # the reader went away (`qelvo info ... | head`): stop quietly
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_FAILURE
    except OSError as error:
        return _fail(f"{error.filename}: {error.strerror}" if error.filename and error.strerror else error)
    except KeyboardInterrupt:
        print("qelvo: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except Exception as error:  # a fault of this program: still one line, no traceback
        return _fail(f"unexpected {type(error).__name__}: {error}")


@contextlib.contextmanager
def _about(path):
    """Failures of the library on a file's contents, reported with the file's name."""
    try:
        yield
    except (RuntimeError, ValueError, TypeError, OverflowError) as error:
        raise CliError(f"{path}: {error}") from None


def _fail(message):
    print(f"qelvo: error: {message}", file=sys.stderr)
    return EXIT_FAILURE


class _Parser(argparse.ArgumentParser):
    """Usage errors as one line `qelvo: error: ...`, exit status 2."""

    def error(self, message):
        self.exit(EXIT_USAGE, f"qelvo: error: {message} (see '{self.prog} --help')\n")


def _parser():
    parser = _Parser(prog="qelvo", description="Lossless compression of medical image volumes and DICOM archives.")
    parser.add_argument("--version", action="version", version=f"qelvo {qelvo.__version__}")
    commands = parser.add_subparsers(title="commands", metavar="COMMAND", required=True)

    pack = _command(commands, "pack", _pack, "pack DICOM files into an archive")
    pack.add_argument("sources", nargs="+", metavar="SRC", help="DICOM files or folders (walked recursively)")
    pack.add_argument("-o", "--output", required=True, metavar="ARCHIVE", help="archive to write (a folder with --split)")
    pack.add_argument("--level", type=int, default=_PACK_DICOM["zstd_level"].default, metavar="N",
                      help="zstd level of the metadata and stored files (default %(default)s)")
    _models_option(pack)
    pack.add_argument("--force", action="store_true", help="overwrite existing archives")
    pack.add_argument("-v", "--verbose", action="store_true", help="name every file stored whole, with its reason")
    pack.add_argument("--split", choices=("series", "study"), help="one archive per series or study in the -o folder")
    pack.add_argument("--jobs", type=_positive, metavar="N", help="with --split: local processes (default: processors)")
    pack.add_argument("--scheduler", metavar="ADDRESS", help="with --split: pack on this Dask cluster")
    _quiet_option(pack)

    unpack = _command(commands, "unpack", _unpack, "restore the files of an archive under a folder")
    unpack.add_argument("archive", metavar="ARCHIVE")
    unpack.add_argument("names", nargs="*", metavar="NAME", help="restore only these archived files (default: all)")
    unpack.add_argument("-o", "--output", required=True, metavar="DIR", help="folder to restore into")
    unpack.add_argument("--force", action="store_true", help="overwrite existing files")
    unpack.add_argument("--keep-going", action="store_true", help="restore the intact files of a damaged archive")
    _models_option(unpack)
    _quiet_option(unpack)

    verify = _command(commands, "verify", _verify, "restore in memory and prove every file by its SHA-256")
    verify.add_argument("archives", nargs="+", metavar="ARCHIVE")
    verify.add_argument("-v", "--verbose", action="store_true", help="name every file that fails")
    _models_option(verify)

    cat = _command(commands, "cat", _cat, "write one archived file's bytes to standard output")
    cat.add_argument("archive", metavar="ARCHIVE")
    cat.add_argument("name", metavar="NAME", help="the file's name in the archive (see 'qelvo info')")
    _models_option(cat)

    info = _command(commands, "info", _info, "show a container's header or an archive's summary and files")
    info.add_argument("file", metavar="FILE")

    encode = _command(commands, "encode", _encode, "compress a volume (.npy, or NIfTI .nii/.nii.gz)")
    encode.add_argument("input", metavar="IN")
    encode.add_argument("-o", "--output", required=True, metavar="OUT")
    encode.add_argument("--bits", type=int, metavar="N", help="significant bits (default: the dtype's width)")
    _models_option(encode)
    encode.add_argument("--force", action="store_true", help="overwrite OUT")

    decode = _command(commands, "decode", _decode, "decompress a container to .npy (or NIfTI when it carries one)")
    decode.add_argument("input", metavar="IN")
    decode.add_argument("-o", "--output", required=True, metavar="OUT", help="OUT.npy, or OUT.nii / OUT.nii.gz")
    _models_option(decode)
    decode.add_argument("--force", action="store_true", help="overwrite OUT")
    return parser


def _check_pack_options(parser, args):
    if not args.split and (args.jobs or args.scheduler):
        parser.error("--jobs and --scheduler go with --split")
    if args.split and args.verbose:
        parser.error("--verbose does not go with --split")


def _command(commands, name, run, summary):
    command = commands.add_parser(name, help=summary, description=summary[0].upper() + summary[1:] + ".")
    command.set_defaults(run=run)
    return command


def _models_option(command):
    command.add_argument("--models", nargs=2, metavar=("M2D", "M3D"), help="model files (2-D, 3-D) instead of the built-in pair")


def _quiet_option(command):
    command.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no summary")


def _positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text} is not a positive number")
    return value


def _model_files(paths):
    return tuple(Path(path).read_bytes() for path in paths) if paths else None


def _models(paths):
    return _models_of(_model_files(paths))


def _models_of(files):
    try:
        return qelvo.Models(*files) if files else None
    except ValueError as error:
        raise CliError(f"--models: {error}") from None


# pack


def _pack(args):
    if args.split:
        return _pack_split(args)
    check_output(args.output, args.force)
    models = _models(args.models)
    sources = walk_sources(args.sources)
    start = time.monotonic()
    with Progress(args.quiet) as progress:
        with _about(args.output):
            report, stored = _archive_ops.pack(
                sources, args.output, level=args.level, models=models, force=args.force, progress=progress
            )
    if args.verbose:
        _print_stored_whole(_archive_ops.stored_reasons([name for name, _ in sources], stored, report))
    if not args.quiet:
        _print_pack_summary(report, time.monotonic() - start)


def _print_stored_whole(grouped):
    for label, names in grouped.items():
        print(f"stored whole, {label} ({len(names)}):")
        for name in names:
            print(f"  {name}")


def _print_pack_summary(report, seconds):
    rows = [
        ("files", f"{report['instances']}"),
        ("coded", f"{report['coded']} in {report['stacks']} stacks"),
        ("stored whole", f"{report['instances'] - report['coded']}"),
    ]
    rows += [("", f"{count:>6}  {label}") for label, count in _archive_ops.stored_counts(report).items()]
    rows += [
        ("input", f"{_size(report['input_bytes'])} ({report['input_bytes']:,} bytes)"),
        ("output", f"{_size(report['output_bytes'])} ({report['output_bytes']:,} bytes)"),
        ("ratio", _ratio(report["input_bytes"], report["output_bytes"])),
        ("time", f"{seconds:.2f} s"),
    ]
    _print_table(rows)


def _pack_split(args):
    sources = walk_sources(args.sources)
    groups = _split.group_sources(sources, args.split)
    model_files = _model_files(args.models)
    _models_of(model_files)  # refuse bad model files before any work
    start, results = time.monotonic(), []
    with Progress(args.quiet) as progress:
        for result in _split.pack_groups(
            groups, args.output, level=args.level, model_files=model_files, force=args.force,
            jobs=args.jobs, scheduler=args.scheduler, progress=progress,
        ):
            results.append(result)
    if not args.quiet:
        _print_split_summary(sorted(results), time.monotonic() - start)


def _print_split_summary(results, seconds):
    rows = [(Path(target).name, [report[key] for key in _SPLIT_COUNTS]) for target, report, _ in results]
    rows.append((f"{len(results)} archives in {seconds:.2f} s", [sum(counts) for counts in zip(*(c for _, c in rows))] or [0] * 5))
    width = max(len(label) for label, _ in rows)
    print(f"{'archive':<{width}} {'files':>6} {'coded':>6} {'stacks':>6} {'input':>10} {'output':>10} {'ratio':>6}")
    for label, (files, coded, stacks, given, written) in rows:
        print(f"{label:<{width}} {files:>6} {coded:>6} {stacks:>6} {_size(given):>10} {_size(written):>10} {_ratio(given, written):>6}")


_SPLIT_COUNTS = ("instances", "coded", "stacks", "input_bytes", "output_bytes")


# unpack, verify


def _unpack(args):
    models = _models(args.models)
    strict = not args.keep_going
    with _about(args.archive):
        entries = _archive_ops.entries_at(args.archive, strict=strict)
    names = _chosen(args.archive, [entry["name"] for entry in entries], args.names)
    targets = dict(zip(names, plan_restore(args.output, names, args.force)))
    made = _Made()
    failed, done = [], 0

    def write(name, contents, error):
        nonlocal done
        if contents is None:
            failed.append((name, error))
            if strict:
                raise CliError(f"{args.archive}: {name}: {error}")
            return
        target = targets[name]
        restore_path(args.output, name)  # again: the disk may have changed since the plan
        made.folders(target.parent)
        write_atomic(target, contents, force=args.force)
        made.files.append(target)
        done += 1
        progress("write", done, len(targets))

    with Progress(args.quiet) as progress:
        try:
            with _about(args.archive):
                _archive_ops.restore_at(args.archive, write, models=models, names=args.names or None, strict=strict)
        except BaseException:
            if strict:  # a strict unpack that fails leaves nothing of its own behind
                made.remove()
            raise
    for name, error in failed:
        print(f"qelvo: not restored: {name or '(unreadable entry)'}: {error}", file=sys.stderr)
    if not args.quiet:
        print(f"restored {done} of {done + len(failed)} files under {args.output}")
    return EXIT_FAILURE if failed else 0


def _chosen(archive, names, asked):
    """The archived names to restore: all of them, or those asked for, each of which must exist."""
    if not asked:
        return names
    asked = set(asked)
    missing = sorted(asked - set(names))
    if missing:
        raise CliError(f"{archive}: no file named {missing[0]!r}")
    return list(dict.fromkeys(name for name in names if name in asked))


class _Made:
    """The files and folders an unpack has made, so that a failed one can take them away again."""

    def __init__(self):
        self.files, self._folders = [], []

    def folders(self, folder):
        missing = [parent for parent in (folder, *folder.parents) if not parent.exists()]
        folder.mkdir(parents=True, exist_ok=True)
        self._folders += reversed(missing)

    def remove(self):
        for path in self.files:
            path.unlink(missing_ok=True)
        for folder in reversed(self._folders):
            with contextlib.suppress(OSError):
                folder.rmdir()


def _verify(args):
    models = _models(args.models)
    status = 0
    for path in args.archives:
        failed, sizes = [], []

        def check(name, contents, error):
            if contents is None:
                failed.append((name or "(unreadable entry)", error))
            else:
                sizes.append(len(contents))

        try:
            _archive_ops.restore_at(path, check, models=models)
            damage = _table_damage(path)
        except (OSError, RuntimeError) as error:
            print(f"{path}: FAILED: {getattr(error, 'strerror', None) or error}")
            status = EXIT_FAILURE
            continue
        total = len(sizes) + len(failed)
        if failed or damage:
            status = EXIT_FAILURE
            print(f"{path}: FAILED: " + "; ".join(
                [damage] * bool(damage) + [f"{len(failed)} of {total} files cannot be restored"] * bool(failed)))
            for name, error in failed if args.verbose else ():
                print(f"  {name}: {error}")
        else:
            print(f"{path}: OK: {total} files, {_size(sum(sizes))}, every one proved by its SHA-256")
    return status


def _table_damage(path):
    """Why the archive's tables fail their checks (its names cannot be trusted then), or None."""
    try:
        _archive_ops.entries_at(path, strict=True)
    except RuntimeError as error:
        return str(error)
    return None


def _cat(args):
    models = _models(args.models)
    with _about(args.archive):
        count = sum(entry["name"] == args.name for entry in _archive_ops.entries_at(args.archive, strict=False))
    if count != 1:
        raise CliError(f"{args.archive}: " + (f"no file named {args.name!r}" if count == 0 else
                                               f"{count} files are named {args.name!r}"))
    found = []

    def take(name, contents, error):
        if contents is None:
            raise CliError(f"{args.archive}: {name}: {error}")
        found.append(contents)

    with _about(args.archive):
        _archive_ops.restore_at(args.archive, take, models=models, names=[args.name])
    sys.stdout.buffer.write(found[0])
    sys.stdout.buffer.flush()


# info


def _info(args):
    data = Path(args.file).read_bytes()
    with _about(args.file):
        if data.startswith(CONTAINER_MAGIC):
            return _print_container_info(qelvo.info(data))
        if data.startswith(ARCHIVE_MAGIC):
            return _print_archive_info(_archive_ops.entries(data), len(data))
        raise CliError(f"{args.file}: neither a Qelvo container nor a Qelvo DICOM archive")


def _print_container_info(header):
    rows = [("kind", "Qelvo container")]
    for key, value in header.items():
        if key == "shape":
            value = " x ".join(str(n) for n in value) + " (slices x rows x columns)"
        elif key == "metadata":
            value = f"{len(value)} bytes" + (", a NIfTI header" if _nifti.carries_nifti(value) else "")
        elif key == "bits_per_sample":
            value = f"{value:.3f}"
        rows.append((key, str(value)))
    _print_table(rows)


def _print_archive_info(entries, archive_size):
    coded = [entry for entry in entries if entry["stack"] is not None]
    size = sum(entry["size"] for entry in entries)
    _print_table([
        ("kind", "Qelvo DICOM archive"),
        ("files", f"{len(entries)} ({len(coded)} coded, {len(entries) - len(coded)} stored whole)"),
        ("stacks", str(len({entry["stack"] for entry in coded}))),
        ("size", f"{_size(archive_size)} for {_size(size)} of files (ratio {_ratio(size, archive_size)})"),
    ])
    print()
    width = max((len(entry["name"]) for entry in entries), default=4)
    print(f"{'name':<{width}}  {'bytes':>10}  stored")
    for entry in entries:
        place = "whole" if entry["stack"] is None else f"in stack {entry['stack']}"
        print(f"{entry['name']:<{width}}  {entry['size']:>10}  {place}")


# encode, decode


def _encode(args):
    check_output(args.output, args.force)
    if _nifti.is_nifti_path(args.input):
        volume, metadata = _nifti.read(args.input)
    elif args.input.endswith(".npy"):
        volume, metadata = _load_npy(args.input), None
    else:
        raise CliError(f"{args.input}: give a .npy file or a NIfTI file (.nii, .nii.gz)")
    models = _models(args.models)
    with _about(args.input):
        container = qelvo.encode(volume, bits=args.bits, metadata=metadata, models=models)
    write_atomic(args.output, container, force=args.force)


def _load_npy(path):
    try:
        return np.load(path, allow_pickle=False)
    except ValueError as error:
        raise CliError(f"{path}: not a readable .npy array ({error})") from None


def _decode(args):
    check_output(args.output, args.force)
    data, models = Path(args.input).read_bytes(), _models(args.models)
    with _about(args.input):
        volume, metadata = qelvo.decode(data, models=models), qelvo.info(data)["metadata"]
    if _nifti.is_nifti_path(args.output):
        if not _nifti.carries_nifti(metadata):
            raise CliError(f"{args.input}: the container carries no NIfTI header; decode to .npy")
        contents = _nifti.write_bytes(volume, metadata, compress=args.output.endswith(".gz"))
    elif args.output.endswith(".npy"):
        buffer = io.BytesIO()
        np.save(buffer, volume, allow_pickle=False)
        contents = buffer.getvalue()
    else:
        raise CliError(f"{args.output}: give a .npy, .nii or .nii.gz output")
    write_atomic(args.output, contents, force=args.force)


# tables


def _print_table(rows):
    width = max(len(label) for label, _ in rows)
    for label, value in rows:
        print(f"{label:<{width}}  {value}")


def _size(count):
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if count >= scale:
            return f"{count / scale:.2f} {unit}"
    return f"{count} B"


def _ratio(given, written):
    return f"{given / written:.2f}" if written else "-"


if __name__ == "__main__":
    sys.exit(main())
