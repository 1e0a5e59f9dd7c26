"""A storage area for Orthanc: every file Orthanc stores kept byte for byte, DICOM images in Qelvo
archives, each series packed into one archive once Orthanc finds it stable.

Orthanc's Python plugin runs `qelvo/_orthanc_script.py` (its "PythonScript"), which calls
`register()`. Importing this module does nothing else, inside Orthanc or outside it.

Configuration (Orthanc's JSON): a "Qelvo" section with "StorageDirectory", the folder of the
archives. "StableAge" (Orthanc's own, 60 s by default) also sets how long an archive must go
without removals before it is compacted. With Orthanc's "StorageCompression" on, the file inside
each compressed attachment is kept where that is proved byte-exact. `GET /qelvo/status` reports
the worker's queue, the jobs it gave up on and the folder's size.
"""

import collections
import functools
import io
import itertools
import json
import os
import sys
import threading
import time
import traceback

from qelvo._orthanc_store import EVERY_SERIES, Store

# The file to give Orthanc as its "PythonScript".
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_orthanc_script.py")
# Orthanc's default "StableAge", in seconds.
DEFAULT_STABLE_AGE = 60
# Seconds without a new file after which ingest counts as paused and packing may go on.
INGEST_PAUSE = 0.5
# Seconds before each retry of a failed job; a job that fails once more than this allows is
# parked (logged and listed by /qelvo/status) until news of it comes or Orthanc restarts.
RETRY_DELAYS = (1, 10, 60, 600)
# The attachment in which Orthanc keeps a copy of a DICOM file's bytes before its pixel data.
HEADER_COPY = "dicom-until-pixel-data"
# Seconds before the worker tries again to remove the database's log, while another process
# reading the database keeps it.
LOG_RETRY = 1
# The REST route of the worker's state.
STATUS_ROUTE = "/qelvo/status"


def register():
    """Opens the storage folder named by the configuration and gives Orthanc its storage area,
    change callback and status route."""
    import orthanc

    configuration = json.loads(orthanc.GetConfiguration())
    section = configuration.get("Qelvo")
    if not isinstance(section, dict) or not isinstance(section.get("StorageDirectory"), str):
        raise RuntimeError('qelvo.orthanc: the configuration needs a "Qelvo" section with "StorageDirectory"')
    store = Store(section["StorageDirectory"])
    worker = Worker(store, orthanc, configuration.get("StableAge", DEFAULT_STABLE_AGE),
                    compressed=configuration.get("StorageCompression", False) is True)
    orthanc.RegisterStorageArea(lambda uuid, content_type, data: worker.create(uuid, data, content_type),
                                lambda uuid, _: store.read(uuid),
                                lambda uuid, _: worker.remove(uuid))
    orthanc.RegisterOnChangeCallback(worker.on_change)
    orthanc.RegisterRestCallback(STATUS_ROUTE, functools.partial(answer_status, worker))
    orthanc.LogWarning(f"qelvo.orthanc: storage area in {store.folder}")
    if store.zlib_changed:
        orthanc.LogError(f"qelvo.orthanc: {store.zlib_changed}; new attachments are kept as they come")


def answer_status(worker, output, uri, **request):
    if request.get("method") != "GET":
        output.SendMethodNotAllowed("GET")
    else:
        output.AnswerBuffer(json.dumps(worker.status(), indent=2), "application/json")


class Worker:
    """Packs in the background, one job at a time, on a thread of its own: first every
    attachment of each series Orthanc finds stable, into one archive; then the series still owed
    from before a restart and the archives holding removed entries, once `quiet` seconds have
    passed without news of them; then the check of each DICOM file or header copy handed over
    before this start and not packed with its series since (removed when Orthanc's index does not
    name it); then every attachment still in a landing file, into an archive of its own. Stable
    series and landing files wait while files keep arriving (until none came for INGEST_PAUSE
    seconds), so that packing does not slow ingest, but never longer than `quiet` seconds after
    they were queued. Once nothing is left to do, the database's log is removed.

    A job that fails, whatever it raises, is logged and tried again after each of
    `retry_delays` in turn, then parked."""

    def __init__(self, store, orthanc, quiet, retry_delays=RETRY_DELAYS, *, compressed=False):
        self.store, self.orthanc, self.quiet, self.retry_delays = store, orthanc, quiet, retry_delays
        self.compressed = compressed
        self._of_instance = {orthanc.ContentType.DICOM, orthanc.ContentType.DICOM_UNTIL_PIXEL_DATA}
        self._wake = threading.Condition()
        self._owed = store.owed_series()  # {series: generation of its note in the store}
        self._generations = itertools.count(max(self._owed.values(), default=0) + 1)
        start = time.monotonic()
        self._stable = collections.deque()  # (series, when queued)
        self._due = {("series", series): start + quiet for series in self._owed}  # job: when it may run
        if EVERY_SERIES in self._owed:  # files adopted from Orthanc's own folder
            self._due[("every series", self._owed.pop(EVERY_SERIES))] = self._due.pop(("series", EVERY_SERIES))
        self._due.update((("archive", path), start + quiet) for path in store.with_dead_entries())
        self._landing = collections.deque((uuid, start) for uuid in store.landing())
        # Handed over before this start and not packed with their series since: Orthanc may have
        # stopped before its index named them.
        self._suspects = collections.deque(store.unindexed())
        self._failures = collections.Counter()  # job: failures since it last succeeded
        self._parked = {}  # job: (failures, the last one's text)
        self._last_create = start - INGEST_PAUSE
        self._written = True  # since the log was last removed
        self._log_retry_at = start
        self._stopping = False
        self._thread = threading.Thread(target=self._run, name="qelvo-orthanc")

    def create(self, uuid, data, content_type=None):
        self.store.create(uuid, data, compressed=self.compressed, of_instance=content_type in self._of_instance)
        with self._wake:
            self._last_create = time.monotonic()
            self._landing.append((uuid, self._last_create))
            self._written = True
            self._wake.notify()

    def remove(self, uuid):
        shared = self.store.remove(uuid)
        if shared is not None:
            self._schedule(("archive", shared))
        else:
            self._note_write()

    def on_change(self, change, level, resource):
        kind = self.orthanc.ChangeType
        if change == kind.NEW_INSTANCE:
            self._owe(self._series_of(resource))
        elif change == kind.STABLE_SERIES:
            self._owe(resource)
            with self._wake:
                job = ("series", resource)
                self._due.pop(job, None)
                self._forgive(job)
                self._stable.append((resource, time.monotonic()))
                self._wake.notify()
        elif change == kind.ORTHANC_STARTED:
            self._thread.start()
        elif change == kind.ORTHANC_STOPPED:
            self.stop()

    def stop(self):
        """Lets the job under way finish, then ends the thread and closes the store (once)."""
        with self._wake:
            if self._stopping:
                return
            self._stopping = True
            self._wake.notify()
        if self._thread.is_alive():
            self._thread.join()
        self.store.close()

    def status(self):
        """What the worker has to do and what it gave up on, and the storage folder's size beside
        the bytes Orthanc handed over (its own count)."""
        with self._wake:
            queued = len(self._stable) + len(self._landing) + len(self._suspects) + len(self._due)
            retrying = len(self._failures)
            parked = [{"job": kind, "id": name, "failures": failures, "error": error}
                      for (kind, name), (failures, error) in self._parked.items()]
        size = self.store.size()
        given = int(json.loads(self.orthanc.RestApiGet("/statistics"))["TotalDiskSize"])
        return {"queue": queued, "retrying": retrying, "parked": parked, "storage_bytes": size,
                "attachment_bytes": given, "ratio": size / given if given else None}

    def _owe(self, series):
        """Remembers, durably, that the series is to be packed (Orthanc forgets a series that
        was not stable yet when it stopped). Each note has a generation of its own, so that a pack
        under way pays only the note it started from, never one made after it listed the files."""
        with self._wake:
            if series is None or series in self._owed:
                return
            generation = self._owed[series] = next(self._generations)
            self._written = True
        try:
            self.store.owe_series(series, generation)
        except BaseException:
            with self._wake:
                if self._owed.get(series) == generation:
                    del self._owed[series]
            raise

    def _series_of(self, instance):
        try:
            return json.loads(self.orthanc.RestApiGet(f"/instances/{instance}"))["ParentSeries"]
        except self.orthanc.OrthancException:
            return None  # removed meanwhile

    def _schedule(self, key):
        with self._wake:
            self._due[key] = time.monotonic() + self.quiet
            self._forgive(key)
            self._written = True
            self._wake.notify()

    def _note_write(self):
        with self._wake:
            self._written = True
            self._wake.notify()

    def _forgive(self, job):
        """News of a job: its failures so far no longer count."""
        self._failures.pop(job, None)
        self._parked.pop(job, None)

    def _run(self):
        while (job := self._next_job()) is not None:
            kind, name = job
            try:
                {"series": self._pack_series, "archive": self._compact, "landing": self._pack_landing,
                 "check": self._check, "checkpoint": self._remove_log, "every series": self._owe_every_series,
                 }[kind](name)
            except BaseException:  # the extension's internal error is not an Exception
                self._failed(job, traceback.format_exc())
            else:
                with self._wake:
                    self._failures.pop(job, None)
                    self._written = self._written or kind != "checkpoint"

    def _failed(self, job, error):
        kind, name = job
        with self._wake:
            self._written = True
            failures = self._failures[job] = self._failures[job] + 1
            if failures > len(self.retry_delays):
                del self._failures[job]
                self._parked[job] = (failures, error)
                outcome = f"parked after {failures} failures (listed by {STATUS_ROUTE})"
            else:
                delay = self.retry_delays[failures - 1]
                self._due[job] = time.monotonic() + delay
                outcome = f"failure {failures}, tried again in {delay} s"
        self.orthanc.LogError(f"qelvo.orthanc: {kind} {name}: {outcome}: {error}")

    def _next_job(self):
        """The next job to run, (kind, name), waiting for one; None when stopping."""
        with self._wake:
            while not self._stopping:
                now = time.monotonic()
                idle_at = self._last_create + INGEST_PAUSE
                if self._stable and (now >= idle_at or now - self._stable[0][1] >= self.quiet):
                    return "series", self._stable.popleft()[0]
                due = next((job for job, when in self._due.items() if when <= now), None)
                if due is not None:
                    del self._due[due]
                    return due
                if self._suspects:
                    return "check", self._suspects.popleft()
                if self._landing and (now >= idle_at or now - self._landing[0][1] >= self.quiet):
                    return "landing", self._landing.popleft()[0]
                log_at = max(idle_at, self._log_retry_at)
                if self._written and not self._stable and not self._landing and now >= log_at:
                    self._written = False
                    return "checkpoint", None
                wakes = list(self._due.values())
                wakes += [min(idle_at, queue[0][1] + self.quiet) for queue in (self._stable, self._landing) if queue]
                if self._written:
                    wakes.append(log_at)
                self._wake.wait(min(wakes) - now if wakes else None)
            return None

    def _owe_every_series(self, generation):
        """Owes every series Orthanc holds (after an adoption), each packed once `quiet` seconds
        have passed, then drops the note that asked for it."""
        for series in json.loads(self.orthanc.RestApiGet("/series")):
            self._owe(series)
            with self._wake:
                self._due.setdefault(("series", series), time.monotonic() + self.quiet)
        self.store.paid_series(EVERY_SERIES, generation)

    def _remove_log(self, _):
        """Removes the database's log, or tries again after LOG_RETRY seconds while another
        process reading the database keeps it."""
        if not self.store.checkpoint():
            with self._wake:
                self._written = True
                self._log_retry_at = time.monotonic() + LOG_RETRY

    def _pack_series(self, series):
        start = time.monotonic()
        with self._wake:
            generation = self._owed.pop(series, None)
        try:
            uuids, headers = self._series_attachments(series)
            self._pack(uuids, headers=headers)
            self.store.indexed(uuids)
            if generation is not None:
                self.store.paid_series(series, generation)
        except BaseException:
            if generation is not None:
                with self._wake:
                    self._owed.setdefault(series, generation)  # its note is still in the store
            raise
        self.orthanc.LogWarning(f"qelvo.orthanc: series {series}: {len(uuids)} files packed in {time.monotonic() - start:.1f} s")

    def _check(self, uuid):
        """Reclaims the attachment, a DICOM file or a copy of its header, when Orthanc's index
        does not name it among the attachments of its instance (found by the SOP Instance UID
        it holds). One without an SOP Instance UID that can be read is kept."""
        try:
            sop = sop_instance_uid(self.store.contents(uuid))
        except KeyError:
            return  # removed meanwhile
        if sop is None:
            return
        named = set()
        for found in json.loads(self.orthanc.RestApiPost("/tools/lookup", sop)):
            if found.get("Type") == "Instance":
                named |= set(self._attachments(found["ID"]).values())
        if uuid in named:
            self.store.indexed([uuid])
            return
        shared = self.store.remove(uuid)
        if shared is not None:
            self._schedule(("archive", shared))
        self.orthanc.LogWarning(f"qelvo.orthanc: attachment {uuid} (SOP Instance UID {sop}) reclaimed: "
                                "Orthanc's index does not name it (Orthanc stopped before recording it)")

    def _attachments(self, instance):
        """{name: uuid} of the instance's attachments (raises OrthancException for an instance
        removed meanwhile)."""
        return {name: json.loads(self.orthanc.RestApiGet(f"/instances/{instance}/attachments/{name}/info"))["Uuid"]
                for name in json.loads(self.orthanc.RestApiGet(f"/instances/{instance}/attachments"))}

    def _compact(self, path):
        self._pack(self.store.live_entries(path))

    def _pack_landing(self, uuid):
        if self.store.in_landing(uuid):
            self._pack([uuid], quick=True)  # its series, when it has one, is packed again later

    def _pack(self, uuids, **options):
        shared = self.store.pack(uuids, **options)
        if shared is not None:
            self._schedule(("archive", shared))

    def _series_attachments(self, series):
        """The uuids of the attachments of the series' instances as Orthanc has them now: their
        DICOM files first, in slice order, then the others (an instance removed meanwhile is left
        out, a series removed meanwhile has none); and {uuid of a copy of a file's header: uuid of
        the file}."""
        dicom, others, headers = [], [], {}
        for instance in self._instances(series):
            try:
                uuids = self._attachments(instance)
            except self.orthanc.OrthancException:
                continue
            if "dicom" in uuids:
                dicom.append(uuids.pop("dicom"))
                if HEADER_COPY in uuids:
                    headers[uuids[HEADER_COPY]] = dicom[-1]
            others.extend(uuids.values())
        return dicom + others, headers

    def _instances(self, series):
        """The series' instances in slice order where Orthanc can tell it (so that the files of
        a tile lie together in the archive's table), else in Orthanc's order."""
        try:
            slices = json.loads(self.orthanc.RestApiGet(f"/series/{series}/ordered-slices"))["SlicesShort"]
            return list(dict.fromkeys(instance for instance, _, _ in slices))
        except self.orthanc.OrthancException:
            pass
        try:
            return [instance["ID"] for instance in json.loads(self.orthanc.RestApiGet(f"/series/{series}/instances"))]
        except self.orthanc.OrthancException:
            return []


def sop_instance_uid(contents):
    """The SOP Instance UID of the data set in a DICOM file or in the leading bytes of one, as
    Orthanc indexes it; None when it cannot be read (or pydicom is not installed)."""
    try:
        import pydicom

        data_set = pydicom.dcmread(io.BytesIO(contents), stop_before_pixels=True, specific_tags=["SOPInstanceUID"])
        return str(data_set.SOPInstanceUID) or None
    except Exception:  # noqa: BLE001 (not a DICOM file, or one too damaged to tell)
        return None


def main(argv=None):
    """python -m qelvo.orthanc adopt ORTHANC_STORAGE_DIR QELVO_STORAGE_DIR, or export
    QELVO_STORAGE_DIR ORTHANC_STORAGE_DIR: with Orthanc stopped."""
    import argparse

    from qelvo import _orthanc_migrate

    parser = argparse.ArgumentParser(prog="python -m qelvo.orthanc", description="Moves Orthanc's attachments "
                                     "between its own storage folder and Qelvo's (run with Orthanc stopped).")
    commands = parser.add_subparsers(dest="command", required=True)
    adopt = commands.add_parser("adopt", help="take the files of Orthanc's storage folder into a Qelvo storage folder")
    adopt.add_argument("source", metavar="ORTHANC_STORAGE_DIR")
    adopt.add_argument("target", metavar="QELVO_STORAGE_DIR")
    export = commands.add_parser("export", help="write the files of a Qelvo storage folder in Orthanc's own layout")
    export.add_argument("source", metavar="QELVO_STORAGE_DIR")
    export.add_argument("target", metavar="ORTHANC_STORAGE_DIR")
    for command in (adopt, export):
        command.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    args = parser.parse_args(argv)
    try:
        count = getattr(_orthanc_migrate, args.command)(args.source, args.target, quiet=args.quiet)
    except (RuntimeError, OSError) as error:  # a file that differs, a folder that cannot be read: one line
        print(f"{parser.prog}: error: {error}", file=sys.stderr)
        return 1
    print(f"{count} files {'taken into' if args.command == 'adopt' else 'written to'} {args.target}, "
          "every file there proved")
    return 0


if __name__ == "__main__":
    sys.exit(main())
