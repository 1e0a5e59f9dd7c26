"""The `qelvo` command: pack, unpack, verify and inspect DICOM archives; encode and decode volumes."""

import argparse
import contextlib
import inspect
import json
import os
import sys
import tempfile
import time
from pathlib import Path

import qelvo
from qelvo import _archive_ops, _catalog, _nifti, _npy, _qelvo, _split, _storage
from qelvo._files import CliError, Staging, check_output, missing_module, plan_restore, shown, unrestorable_name
from qelvo._files import walk_sources, write_atomic
from qelvo._progress import Progress

CONTAINER_MAGIC = b"\x89QLV"
_NOT_ARCHIVE = "not a Qelvo DICOM archive"
_NEITHER = "neither a Qelvo container nor a Qelvo DICOM archive"
EXIT_FAILURE, EXIT_USAGE, EXIT_INTERRUPTED = 1, 2, 130
_ARCHIVE_HELP = ("an archive file, or a URL such as s3://bucket/key.qvd (read through fsspec: "
                 "pip install 'qelvo[s3]'; credentials and endpoint from the storage's own configuration)")
# The zstd level defaults to pack_dicom's own, and the codec's tile sizes to encode's.
_PACK_DICOM = inspect.signature(qelvo.pack_dicom).parameters
_ENCODE = inspect.signature(qelvo.encode).parameters
_UINT16_MAX = 0xFFFF

_PACK_NAMES = """\
names: a folder's files are archived under their paths relative to it, with '/' separators. \
When several sources are given, those names start with each folder's own name \
(ct_head/IM0000.dcm, mr_fmri/IM0000.dcm), so exports that repeat file names in every series \
folder stay apart; a file given directly keeps its own name. Two files that would get the same \
name are refused. Symbolic links to files and folders are followed (a link loop is refused); \
broken links, other special files, empty folders and names that are not UTF-8 are refused \
before anything is written."""

_INDEX_COLUMNS = (
    "columns: archive (the path made absolute, or the URL), name (as 'qelvo cat ARCHIVE NAME' takes it), size, "
    f"sha256, then {', '.join(_catalog.ATTRIBUTES)} (null when a file lacks one). Query it with pandas "
    "(pandas.read_parquet) or DuckDB (SELECT archive, name FROM 'catalog.parquet' WHERE ...).")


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
        return _fail(f"{shown(error.filename)}: {error.strerror}" if error.filename and error.strerror else error)
    except KeyboardInterrupt:
        print("qelvo: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except ModuleNotFoundError as error:  # an optional module that is not installed
        return _fail(missing_module(error.name))
    except Exception as error:  # a fault of this program: still one line, no traceback
        return _fail(f"unexpected {type(error).__name__}: {error}")


@contextlib.contextmanager
def _about(path, *argument_errors):
    """Failures of the library on a file's contents, reported with the file's name; and the
    `argument_errors` that an array read from the file raises as an argument (encode's)."""
    try:
        yield
    except (qelvo.CodecError, qelvo.ArchiveError, *argument_errors) as error:
        raise CliError(f"{shown(path)}: {error}") from None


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

    pack = _command(commands, "pack", _pack, "pack DICOM files into an archive", epilog=_PACK_NAMES)
    pack.add_argument("sources", nargs="+", metavar="SRC", help="DICOM files or folders (walked recursively)")
    pack.add_argument("-o", "--output", required=True, metavar="ARCHIVE", help="archive to write, a path or a URL such as s3://bucket/key.qvd (a folder with --split)")
    low, high = _qelvo._zstd_levels()
    pack.add_argument("--level", type=_integer(low, high), default=_PACK_DICOM["zstd_level"].default, metavar="N",
                      help=f"zstd level of the metadata and stored files, {low}..{high} (default %(default)s)")
    _models_option(pack)
    _threads_option(pack)
    pack.add_argument("--force", action="store_true", help="overwrite existing archives")
    pack.add_argument("-v", "--verbose", action="store_true", help="name every file stored whole, with its reason")
    pack.add_argument("--no-transcode", dest="transcode", action="store_false",
                      help="store JPEG Lossless, JPEG-LS and RLE Lossless files whole instead of decoding their "
                           "frames into stacks (each proved to regenerate byte for byte)")
    pack.add_argument("--max-memory", type=_byte_count, metavar="BYTES",
                      help="memory the pack's samples may take, e.g. 500M or 2G (default: half the machine's); "
                           "a file that needs more is stored whole")
    pack.add_argument("--archive-version", type=int, choices=(3, 1), default=_PACK_DICOM["archive_version"].default,
                      metavar="{3,1}", help="3 (default): every table kept twice; 1: for readers that know only "
                                           "version 1 (nothing is transcoded or tuned then)")
    _tune_option(pack)
    pack.add_argument("--split", choices=("series", "study"), help="one archive per series or study in the -o folder")
    pack.add_argument("--jobs", type=_integer(1), metavar="N", help="with --split: local processes (default: processors)")
    pack.add_argument("--scheduler", metavar="ADDRESS", help="with --split: pack on this Dask cluster")
    pack.add_argument("--skip-existing", action="store_true",
                      help="with --split: keep the archives already in the folder and pack only the others "
                           "(resumes a --split that failed or was interrupted)")
    _json_option(pack, "one JSON document per archive written: its path, the report's counts and sizes, seconds")
    _quiet_option(pack)

    unpack = _command(commands, "unpack", _unpack, "restore the files of an archive under a folder")
    unpack.add_argument("archive", metavar="ARCHIVE", help=_ARCHIVE_HELP)
    unpack.add_argument("names", nargs="*", metavar="NAME", help="restore only these archived files (default: all)")
    unpack.add_argument("-o", "--output", required=True, metavar="DIR", help="folder to restore into")
    unpack.add_argument("--force", action="store_true", help="overwrite existing files")
    unpack.add_argument("--keep-going", action="store_true", help="restore the intact files of a damaged archive")
    _models_option(unpack)
    _threads_option(unpack)
    _quiet_option(unpack)

    verify = _command(commands, "verify", _verify,
                      "prove every file of archives, or the volume of containers, by its SHA-256, writing nothing")
    verify.add_argument("files", nargs="+", metavar="FILE", help="archives or containers (paths or URLs)")
    verify.add_argument("-v", "--verbose", action="store_true", help="name every file that fails")
    _models_option(verify)
    _threads_option(verify)
    _json_option(verify, "one JSON document per FILE: path, kind, ok, errors and what was proved")
    _quiet_option(verify)

    repair = _command(commands, "repair", _repair,
                      "write a sound archive of every file of a damaged one that can be proved by its SHA-256")
    repair.add_argument("archive", metavar="ARCHIVE", help=_ARCHIVE_HELP)
    repair.add_argument("-o", "--output", required=True, metavar="NEW", help="archive to write, a path or a URL")
    repair.add_argument("--force", action="store_true", help="overwrite NEW")
    _models_option(repair)
    _threads_option(repair)
    _quiet_option(repair)

    cat = _command(commands, "cat", _cat, "write one archived file's bytes to standard output")
    cat.add_argument("archive", metavar="ARCHIVE", help=_ARCHIVE_HELP)
    cat.add_argument("name", metavar="NAME", help="the file's name in the archive (see 'qelvo info')")
    _models_option(cat)
    _threads_option(cat)

    info = _command(commands, "info", _info, "show a container's header or an archive's summary and files")
    info.add_argument("file", metavar="FILE", help="a container or an archive (a path or a URL)")
    info.add_argument("--layout", action="store_true",
                      help="an archive's section map: what every byte holds, in offset order")
    _json_option(info, "one JSON document: the header, the summary and every file, or the section map")

    index = _command(commands, "index", _index,
                     "write a catalogue of archives: one row per archived file, from the archives' tables and "
                     "metadata (no pixels decoded)", epilog=_INDEX_COLUMNS)
    index.add_argument("inputs", nargs="+", metavar="SRC",
                       help="archives, folders of *.qvd archives (walked recursively) or URL prefixes such as "
                            "s3://bucket/prefix/")
    index.add_argument("-o", "--output", required=True, metavar="CATALOG",
                       help="the Parquet file to write, a path or a URL (needs pip install 'qelvo[catalog]')")
    existing = index.add_mutually_exclusive_group()
    existing.add_argument("--update", action="store_true",
                          help="keep CATALOG's rows and read only the archives not yet in it")
    existing.add_argument("--force", action="store_true", help="overwrite CATALOG")
    _quiet_option(index)

    encode = _command(commands, "encode", _encode, "compress a volume (.npy, or NIfTI .nii/.nii.gz)")
    encode.add_argument("input", metavar="IN")
    encode.add_argument("-o", "--output", required=True, metavar="OUT")
    encode.add_argument("--bits", type=int, metavar="N", help="significant bits (default: the dtype's width)")
    encode.add_argument("--slab", type=_integer(1, _UINT16_MAX), default=_ENCODE["slab"].default, metavar="N",
                        help="slices per tile (default %(default)s)")
    encode.add_argument("--stripe", type=_integer(1, _UINT16_MAX), default=_ENCODE["stripe"].default, metavar="N",
                        help="rows per tile (default %(default)s)")
    _models_option(encode)
    _threads_option(encode)
    _tune_option(encode)
    encode.add_argument("--force", action="store_true", help="overwrite OUT")

    decode = _command(commands, "decode", _decode,
                      "decompress a container to .npy (in the shape it was encoded from) or to NIfTI when it carries one")
    decode.add_argument("input", metavar="IN", help="a container (a path or a URL)")
    decode.add_argument("-o", "--output", required=True, metavar="OUT", help="OUT.npy, or OUT.nii / OUT.nii.gz")
    _models_option(decode)
    _threads_option(decode)
    decode.add_argument("--force", action="store_true", help="overwrite OUT")
    _quiet_option(decode)
    return parser


def _check_pack_options(parser, args):
    if not args.split and (args.jobs or args.scheduler or args.skip_existing):
        parser.error("--jobs, --scheduler and --skip-existing go with --split")
    if args.split and args.verbose:
        parser.error("--verbose does not go with --split")
    if args.skip_existing and args.force:
        parser.error("--skip-existing and --force exclude each other")


def _command(commands, name, run, summary, epilog=None):
    command = commands.add_parser(name, help=summary, description=summary[0].upper() + summary[1:] + ".", epilog=epilog)
    command.set_defaults(run=run)
    return command


def _models_option(command):
    command.add_argument("--models", nargs=2, metavar=("M2D", "M3D"), help="model files (2-D, 3-D) instead of the built-in pair")


def _threads_option(command):
    command.add_argument("--threads", type=_integer(1), metavar="N", help="threads that code tiles (default: processors)")


def _tune_option(command):
    command.add_argument("--tune", action="store_true",
                         help="fit the models' networks to each volume: smaller, about 5-8x slower to encode")


def _json_option(command, what):
    command.add_argument("--json", action="store_true", help=f"{what} (see the README for the keys)")


def _quiet_option(command):
    command.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no summary")


_BYTE_SUFFIXES = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}


def _byte_count(text):
    """An argument type: a number of bytes, with an optional suffix K, M, G or T (powers of 1024)."""
    scale = _BYTE_SUFFIXES.get(text[-1:].upper())
    number = text[:-1] if scale else text
    if not number.isascii() or not number.isdigit():
        raise argparse.ArgumentTypeError(f"invalid size: {text!r} (a number of bytes, or with K, M, G or T)")
    return int(number) * (scale or 1)


def _integer(low, high=None):
    """An argument type: an integer from `low` to `high` (no bound when None)."""

    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"invalid int value: {text!r}") from None
        if value < low or (high is not None and value > high):
            bounds = f"from {low} to {high}" if high is not None else f"at least {low}"
            raise argparse.ArgumentTypeError(f"{value} is not {bounds}")
        return value

    return parse


def _model_files(paths):
    return tuple(Path(path).read_bytes() for path in paths) if paths else None


def _models(paths):
    return _models_of(_model_files(paths))


def _models_of(files):
    try:
        return qelvo.Models(*files) if files else None
    except ValueError as error:
        raise CliError(f"--models: {error}") from None


def _print_json(document):
    print(json.dumps(document))


# pack


def _pack(args):
    if args.split:
        return _pack_split(args)
    with _archive_ops.packed_into(args.output, args.force) as target:
        models = _models(args.models)
        sources = walk_sources(args.sources)
        start = time.monotonic()
        with Progress(args.quiet or args.json) as progress:
            report, stored = _archive_ops.pack(
                sources, target, level=args.level, models=models, force=args.force, threads=args.threads,
                progress=progress, transcode=args.transcode, max_memory=args.max_memory,
                archive_version=args.archive_version, tune=args.tune,
            )
        transcoded = _archive_ops.transcoded_counts(target) if report.get("transcoded") else {}
    seconds = time.monotonic() - start
    grouped = _archive_ops.stored_reasons([name for name, _ in sources], stored) if args.verbose else None
    if args.json:
        _print_json(_pack_document(args.output, report, seconds) | ({"stored_whole": grouped} if grouped else {}))
        return
    if grouped is not None:
        _print_stored_whole(grouped)
    if not args.quiet:
        _print_pack_summary(report, stored, seconds, transcoded)


def _pack_document(target, report, seconds):
    """What --json prints for each archive written."""
    return {"archive": str(target), **report, "seconds": round(seconds, 3)}


def _print_stored_whole(grouped):
    for label, names in grouped.items():
        print(f"stored whole, {label} ({len(names)}):")
        for name in names:
            print(f"  {name}")


def _print_pack_summary(report, stored, seconds, transcoded):
    """The report, with the files stored whole counted per reason (`stored`: (index, kind, text)
    of each) and those transcoded per syntax (`transcoded`: {syntax: count})."""
    rows = [
        ("files", f"{report['instances']}"),
        ("coded", f"{report['coded']} in {report['stacks']} stacks"),
    ]
    if "transcoded" in report:
        rows += [("transcoded", f"{report['transcoded']}")]
        rows += [("", f"{count:>6}  {syntax}") for syntax, count in transcoded.items()]
    rows += [("stored whole", f"{report['instances'] - report['coded']}")]
    rows += [("", f"{count:>6}  {label}") for label, count in _archive_ops.stored_counts(stored).items()]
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
    kept = [name for name in groups if args.skip_existing and _split.exists(_split.target_of(args.output, name))]
    pending = {name: members for name, members in groups.items() if name not in kept}
    model_files = _model_files(args.models)
    _models_of(model_files)  # refuse bad model files before any work
    start, results = time.monotonic(), []
    with Progress(args.quiet or args.json) as progress:
        for result in _split.pack_groups(
            pending, args.output, level=args.level, model_files=model_files, force=args.force,
            threads=args.threads, jobs=args.jobs, scheduler=args.scheduler, progress=progress,
            transcode=args.transcode, max_memory=args.max_memory,
            archive_version=args.archive_version, tune=args.tune,
        ):
            results.append(result)
            if args.json:
                _print_json(_pack_document(*result))
    if not args.quiet and not args.json:
        _print_split_summary(sorted(results), time.monotonic() - start)
        if kept:
            print(f"{len(kept)} archives already in {args.output} kept as they were")


def _print_split_summary(results, seconds):
    rows = [(target.rsplit("/", 1)[-1], [report[key] for key in _SPLIT_COUNTS]) for target, report, _ in results]
    rows.append((f"{len(results)} archives in {seconds:.2f} s", [sum(counts) for counts in zip(*(c for _, c in rows))] or [0] * 5))
    width = max(len(label) for label, _ in rows)
    print(f"{'archive':<{width}} {'files':>6} {'coded':>6} {'stacks':>6} {'input':>10} {'output':>10} {'ratio':>6}")
    for label, (files, coded, stacks, given, written) in rows:
        print(f"{label:<{width}} {files:>6} {coded:>6} {stacks:>6} {_size(given):>10} {_size(written):>10} {_ratio(given, written):>6}")


_SPLIT_COUNTS = ("instances", "coded", "stacks", "input_bytes", "output_bytes")


# unpack, verify, cat


def _unpack(args):
    models = _models(args.models)
    with qelvo.open_archive(args.archive, models=models, threads=args.threads) as archive:
        with _about(args.archive):
            entries = archive.entries(keep_going=args.keep_going)
        names = _chosen(args.archive, [entry["name"] for entry in entries], args.names)
        targets = dict(zip(names, plan_restore(args.output, names, args.force)))
        failed, caveats, done = [], [], 0
        with Progress(args.quiet) as progress, Staging(args.output) as staging:

            def write(name, contents, error):
                nonlocal done
                if contents is None:
                    failed.append((name, error))
                    return
                if error is not None:  # proved by its SHA-256, but found through damage
                    caveats.append((name, error))
                staging.write(name, contents, targets[name])
                done += 1
                progress("restore", done, len(targets))

            progress("restore", 0, len(targets))
            with _about(args.archive):
                archive.restore(args.names or None, keep_going=args.keep_going, sink=write, progress=progress)
            progress.close()
            staging.commit(args.force)
        for name, error in failed:
            print(f"qelvo: not restored: {name or '(unreadable entry)'}: {error}", file=sys.stderr)
        for name, caveat in caveats:
            print(f"qelvo: restored, but {caveat}: {name}", file=sys.stderr)
        if not args.quiet:
            through = f" ({len(caveats)} of them through damage, named above)" if caveats else ""
            print(f"restored {done} of {done + len(failed)} files under {shown(args.output)}{through}")
        return EXIT_FAILURE if failed or caveats else 0


def _chosen(archive, names, asked):
    """The archived names to restore: all of them, or those asked for, each of which must exist."""
    if not asked:
        return names
    asked = set(asked)
    missing = sorted(asked - set(names))
    if missing:
        raise CliError(f"{shown(archive)}: no file named {missing[0]!r}")
    return list(dict.fromkeys(name for name in names if name in asked))


def _verify(args):
    models = _models(args.models)
    status = 0
    with Progress(args.quiet or args.json) as progress:
        for path in args.files:
            result = _verified(path, models, args.threads, progress)
            progress.close()
            status = status or (not result["ok"])
            if args.json:
                _print_json(result)
            else:
                _print_verified(result, args.verbose)
    return EXIT_FAILURE if status else 0


def _verified(path, models, threads, progress):
    """What verify finds of one file: a dict with "path", "kind" ("archive", "container" or None
    when unreadable), "ok" and "errors", and what was proved ("files", "bytes", "failed" of an
    archive; "shape" of a container)."""
    result = {"path": str(path), "kind": None, "ok": False, "errors": []}
    try:
        if _magic(path) == CONTAINER_MAGIC:
            result |= _verified_container(path, models, threads, progress)
        else:  # an archive, perhaps with a damaged first header that its trailer covers
            result |= _verified_archive(path, models, threads, progress)
    except OSError as error:
        result["errors"].append(error.strerror or str(error))
    except (qelvo.CodecError, qelvo.ArchiveError) as error:
        result["errors"].append(_NEITHER if str(error) == _NOT_ARCHIVE else str(error))
    result["ok"] = not result["errors"]
    return result


def _magic(path):
    """The first bytes of a file or an object at a URL, enough to tell a container."""
    if _storage.is_url(path):
        return _storage.read(path, len(CONTAINER_MAGIC))
    with open(path, "rb") as stream:
        return stream.read(len(CONTAINER_MAGIC))


def _contents(path):
    """The bytes of a container: a local file, or an object at a URL."""
    return _storage.read(path) if _storage.is_url(path) else Path(path).read_bytes()


def _verified_archive(path, models, threads, progress):
    with qelvo.open_archive(path, models=models, threads=threads) as archive:
        result = archive.verify(progress=progress)
        unrestorable = unrestorable_name([entry["name"] for entry in archive.entries(keep_going=True)])
        if unrestorable:
            result["errors"].append("not restorable to disk: {!r}: {}".format(*unrestorable))
        return {"kind": "archive"} | result


def _verified_container(path, models, threads, progress):
    data = _contents(path)
    _qelvo._decode_progress(data, progress, models=models, threads=threads)  # verified by its SHA-256
    return {"kind": "container", "shape": list(qelvo.info(data)["shape"])}


def _print_verified(result, verbose):
    path = shown(result["path"])
    if not result["ok"]:
        print(f"{path}: FAILED: " + "; ".join(result["errors"]))
        for failure in result.get("failed", []) if verbose else ():
            print(f"  {failure['name']}: {failure['error']}")
        for caveat in result.get("caveats", []) if verbose else ():
            print(f"  {caveat['name']}: restored, but {caveat['caveat']}")
    elif result["kind"] == "archive":
        print(f"{path}: OK: {result['files']} files, {_size(result['bytes'])}, every one proved by its SHA-256")
    else:
        shape = " x ".join(str(n) for n in result["shape"])
        print(f"{path}: OK: a container of {shape} samples, proved by its SHA-256")


def _repair(args):
    """Restores every file of ARCHIVE that its SHA-256 proves into a folder beside NEW, then packs
    them, in the archive's order, into NEW as a new archive (transcoded files transcoded again);
    names the others."""
    models = _models(args.models)
    with qelvo.open_archive(args.archive, models=models, threads=args.threads) as archive, \
            _archive_ops.packed_into(args.output, args.force) as target:
        with _about(args.archive):
            entries = archive.entries(keep_going=True)
        transcode = any(entry["transcoded"] for entry in entries)
        failed, caveats, proved = [], [], {}
        with tempfile.TemporaryDirectory(dir=Path(target).parent, prefix=".qelvo-repair-") as folder, \
                Progress(args.quiet) as progress:

            def keep(name, contents, error):
                if contents is None:
                    failed.append((name, error))
                    return
                if error is not None:  # proved by its SHA-256, but found through damage
                    caveats.append((name, error))
                path = Path(folder, str(len(failed) + sum(len(paths) for paths in proved.values())))
                path.write_bytes(contents)
                proved.setdefault(name, []).append(str(path))
                progress("restore", int(path.name) + 1, len(entries))

            with _about(args.archive):
                archive.restore(keep_going=True, sink=keep, progress=progress)
            progress.close()
            ordered = [(entry["name"], proved[entry["name"]].pop(0)) for entry in entries if proved.get(entry["name"])]
            _archive_ops.pack(ordered, target, level=_PACK_DICOM["zstd_level"].default, models=models,
                              force=args.force, threads=args.threads, progress=progress, transcode=transcode)
        for name, error in failed:
            print(f"qelvo: not recovered: {name or '(unreadable entry)'}: {error}", file=sys.stderr)
        for name, caveat in caveats:
            print(f"qelvo: recovered, but {caveat}: {name}", file=sys.stderr)
        if not args.quiet:
            print(f"repaired: {len(ordered)} of {len(ordered) + len(failed)} files in {shown(args.output)}")
        # The new archive is sound; a name read from a damaged table is all it may hold wrongly.
        unproved_names = any(_archive_ops.NAME_NOT_PROVED in caveat.split("; ") for _, caveat in caveats)
        return EXIT_FAILURE if failed or unproved_names else 0


def _cat(args):
    models = _models(args.models)
    with qelvo.open_archive(args.archive, models=models, threads=args.threads) as archive:
        with _about(args.archive):
            count = sum(entry["name"] == args.name for entry in archive.entries(keep_going=True))
        if count != 1:
            raise CliError(f"{shown(args.archive)}: " + (f"no file named {args.name!r}" if count == 0 else
                                                         f"{count} files are named {args.name!r}"))
        found = []

        def take(name, contents, error):
            if contents is None:
                raise CliError(f"{shown(args.archive)}: {name}: {error}")
            found.append((contents, error))

        with _about(args.archive):
            archive.restore([args.name], keep_going=True, sink=take)
        contents, caveat = found[0]
        sys.stdout.buffer.write(contents)
        sys.stdout.buffer.flush()
        if caveat is not None:
            print(f"qelvo: restored, but {caveat}: {args.name}", file=sys.stderr)
            return EXIT_FAILURE
        return 0


# index


def _index(args):
    rows, read, failures = _catalog.index(args.inputs, args.output, update=args.update, force=args.force)
    for failure in failures:
        print(f"qelvo: not indexed: {failure}", file=sys.stderr)
    if not args.quiet:
        print(f"indexed {read - len(failures)} of {read} archives read; {rows} files in {shown(args.output)}")
    return EXIT_FAILURE if failures else 0


# info


def _info(args):
    magic = _magic(args.file)
    with _about(args.file):
        if magic == CONTAINER_MAGIC:
            data = _contents(args.file)
            header = qelvo.info(data)
            if args.json:
                return _print_json(_container_document(args.file, header, len(data)))
            return _print_container_info(header)
        with qelvo.open_archive(args.file) as archive:
            try:  # an archive, perhaps with a damaged first header that its trailer covers
                if args.layout:
                    return _print_layout(archive.layout(), args.json)
                summary, entries = archive.info(), archive.entries()
            except qelvo.ArchiveError as error:
                if str(error) == _NOT_ARCHIVE:
                    raise CliError(f"{shown(args.file)}: {_NEITHER}") from None
                raise
            if args.json:
                return _print_json(_archive_document(args.file, summary, entries))
            return _print_archive_info(summary, entries)


def _print_layout(layout, as_json):
    if as_json:
        return _print_json({key: layout[key] for key in ("version", "size", "sections")})
    print(f"archive version {layout['version']}, {layout['size']:,} bytes")
    print(f"{'offset':>12} {'length':>12}  kind")
    for section in layout["sections"]:
        where = "".join(f" {key} {section[key]}" for key in ("stack", "tile") if key in section)
        files = section.get("files")
        told = f": {', '.join(files[:3])}{f' and {len(files) - 3} more' if len(files) > 3 else ''}" if files else ""
        print(f"{section['offset']:>12} {section['length']:>12}  {section['kind']}{where}{told}")


def _carried(metadata):
    """What the command line put in a container's metadata: "nifti", "npy_shape", or None."""
    if _nifti.carries_nifti(metadata):
        return "nifti"
    return "npy_shape" if _npy.carries_shape(metadata) else None


def _container_document(path, header, size):
    document = {"path": str(path), "kind": "container", "size": size}
    document |= {key: value for key, value in header.items() if key != "metadata"}
    metadata = header["metadata"]
    return document | {"metadata_bytes": len(metadata), "carries": _carried(metadata)}


def _print_container_info(header):
    rows = [("kind", "Qelvo container")]
    for key, value in header.items():
        if key == "shape":
            value = " x ".join(str(n) for n in value) + " (slices x rows x columns)"
        elif key == "metadata":
            carried = {"nifti": ", a NIfTI header", "npy_shape": f", the .npy shape {_npy.shape_of(value)}", None: ""}
            value = f"{len(value)} bytes" + carried[_carried(value)]
        elif key == "bits_per_sample":
            value = f"{value:.3f}"
        rows.append((key, str(value)))
    _print_table(rows)


def _archive_document(path, summary, entries):
    files = [{key: entry[key] for key in ("name", "size", "sha256", "stack")} for entry in entries]
    return {"path": str(path), "kind": "archive", **summary, "entries": files}


def _print_archive_info(summary, entries):
    archive_size = summary["size"]
    _print_table([
        ("kind", "Qelvo DICOM archive"),
        ("files", f"{summary['files']} ({summary['coded']} coded, {summary['stored_whole']} stored whole)"),
        ("stacks", str(summary["stacks"])),
        ("size", f"{_size(archive_size)} for {_size(summary['input_bytes'])} of files "
                 f"(ratio {_ratio(summary['input_bytes'], archive_size)})"),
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
        volume, metadata = _npy.read(args.input)
    else:
        raise CliError(f"{shown(args.input)}: give a .npy file or a NIfTI file (.nii, .nii.gz)")
    models = _models(args.models)
    with _about(args.input, TypeError, ValueError, OverflowError):
        container = qelvo.encode(volume, bits=args.bits, slab=args.slab, stripe=args.stripe, metadata=metadata,
                                 models=models, threads=args.threads, tune=args.tune)
    write_atomic(args.output, container, force=args.force)


def _decode(args):
    check_output(args.output, args.force)
    data, models = _contents(args.input), _models(args.models)
    with Progress(args.quiet) as progress, _about(args.input):
        volume = _qelvo._decode_progress(data, progress, models=models, threads=args.threads)
        metadata = qelvo.info(data)["metadata"]
    if _nifti.is_nifti_path(args.output):
        if not _nifti.carries_nifti(metadata):
            raise CliError(f"{shown(args.input)}: the container carries no NIfTI header; decode to .npy")
        contents = _nifti.write_bytes(volume, metadata, compress=args.output.endswith(".gz"))
    elif args.output.endswith(".npy"):
        contents = _npy.write_bytes(volume, metadata)
    else:
        raise CliError(f"{shown(args.output)}: give a .npy, .nii or .nii.gz output")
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
