"""One archive per series or study, packed in parallel: in local processes, or on a Dask cluster.
Grouping reads headers only; each group's files are read by the worker that packs it, each when
it is needed, so a worker holds one stack at a time and the files travel as paths (the cluster
must see them). The archives go into a folder, or under a URL prefix (s3://bucket/prefix/), each
uploaded by its worker once complete."""

import concurrent.futures
import multiprocessing
import os
import re
import time
import warnings
from pathlib import Path

import qelvo
from qelvo import _archive_ops, _storage
from qelvo._files import CliError, make_folders, optional_module, remove_empty

ARCHIVE_SUFFIX = ".qvd"
_TAGS = {"series": "SeriesInstanceUID", "study": "StudyInstanceUID"}
_UNSAFE = re.compile(r"[^0-9A-Za-z._-]")


def group_sources(sources, by):
    """{archive file name: [(name, path), ...]} with files grouped by their series or study
    instance UID; files without one (or not DICOM) go together under unknown-<by>."""
    pydicom = optional_module("pydicom", "--split")
    keyword = _TAGS[by]
    groups = {}
    for name, path in sources:
        try:
            with warnings.catch_warnings():  # pydicom's complaints about odd values are not ours to show
                warnings.simplefilter("ignore")
                header = pydicom.dcmread(path, stop_before_pixels=True, force=True, specific_tags=[keyword])
                uid = str(header.get(keyword, "")).strip()  # the value is converted, and complained of, here
        except Exception:  # anything pydicom cannot read has no UID
            uid = ""
        groups.setdefault(_archive_name(uid, by), []).append((name, str(path)))
    return dict(sorted(groups.items()))


def _archive_name(uid, by):
    stem = _UNSAFE.sub("_", uid)[:200].lstrip(".")
    return (stem or f"unknown-{by}") + ARCHIVE_SUFFIX


def target_of(outdir, name):
    """Where the archive `name` goes: a file in the folder `outdir`, or an object under the URL
    prefix `outdir` (s3://bucket/prefix/)."""
    return f"{outdir.rstrip('/')}/{name}" if _storage.is_url(outdir) else str(Path(outdir) / name)


def exists(path_or_url):
    return _storage.exists(path_or_url) if _storage.is_url(path_or_url) else Path(path_or_url).exists()


def pack_group(members, target, level, model_files, force, threads, transcode, max_memory, archive_version=3,
               tune=False):
    """Worker task: packs one group's files, read as needed, into its archive, written atomically
    (uploaded once complete, for a URL). Returns (target, report, seconds)."""
    start = time.monotonic()
    models = qelvo.Models(*model_files) if model_files else None
    with _archive_ops.packed_into(target, force) as local:
        report, _ = _archive_ops.pack(
            members, local, level=level, models=models, force=force, threads=threads, progress=_quiet,
            transcode=transcode, max_memory=max_memory, archive_version=archive_version, tune=tune,
        )
    return target, report, time.monotonic() - start


def _quiet(stage, done, total):
    pass


def pack_groups(groups, outdir, *, level, model_files, force, threads, jobs, scheduler, progress, transcode,
                max_memory=None, archive_version=3, tune=False):
    """Packs every group into `outdir`; yields (target, report, seconds) as groups finish. Each
    archive is written whole or not at all, so a failed or interrupted run leaves only complete
    archives (and no folder it made and left empty): run again, keeping those, to resume."""
    targets = {name: target_of(outdir, name) for name in groups}
    made = [] if _storage.is_url(outdir) else make_folders(outdir)
    try:
        for path in targets.values():
            _archive_ops.refuse_output(path, force)
        with _executor(jobs, scheduler, len(groups)) as executor:
            futures = [
                executor.submit(
                    pack_group, groups[name], targets[name], level, model_files, force, threads, transcode, max_memory,
                    archive_version, tune,
                )
                for name in groups
            ]
            try:
                for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
                    yield future.result()
                    progress("groups", done, len(futures))
            finally:
                for future in futures:
                    future.cancel()
    except BaseException:
        remove_empty(made)
        raise


class _InProcess:
    """The executor for one job: no pool, the groups run here one after another."""

    def submit(self, function, *args):
        future = concurrent.futures.Future()
        try:
            future.set_result(function(*args))
        except Exception as error:
            future.set_exception(error)
        return future

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def _executor(jobs, scheduler, groups):
    if scheduler:
        return _DaskExecutor(scheduler)
    jobs = min(jobs or os.cpu_count() or 1, max(groups, 1))
    if jobs == 1:
        return _InProcess()
    # Fresh interpreters, not forks: a fork would inherit a worker pool whose threads it lacks.
    return concurrent.futures.ProcessPoolExecutor(jobs, mp_context=multiprocessing.get_context("spawn"))


class _DaskExecutor:
    """A concurrent.futures executor on an existing Dask cluster."""

    def __init__(self, address):
        Client = optional_module("distributed", "--scheduler").Client
        try:
            self._client = Client(address, set_as_default=False)
        except OSError as error:
            raise CliError(f"cannot reach the Dask scheduler at {address}: {error}") from None
        self._executor = self._client.get_executor(pure=False)

    def submit(self, function, *args):
        return self._executor.submit(function, *args)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._client.close()
        return False
