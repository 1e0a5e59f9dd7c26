"""A storage area for Orthanc: every file Orthanc stores kept byte for byte, DICOM images in Qelvo
archives, each series packed into one archive once Orthanc finds it stable.

Orthanc's Python plugin runs `qelvo/_orthanc_script.py` (its "PythonScript"), which calls
`register()`. Importing this module does nothing else, inside Orthanc or outside it.

Configuration (Orthanc's JSON): a "Qelvo" section with "StorageDirectory", the folder of the
archives. "StableAge" (Orthanc's own, 60 s by default) also sets how long an archive must go
without removals before it is compacted.
"""

import collections
import functools
import json
import os
import threading
import time
import traceback

from qelvo._orthanc_store import Store

# The file to give Orthanc as its "PythonScript".
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_orthanc_script.py")
# Orthanc's default "StableAge", in seconds.
DEFAULT_STABLE_AGE = 60
# Seconds without a new file after which ingest counts as paused and packing may go on.
INGEST_PAUSE = 0.5


def register():
    """Opens the storage folder named by the configuration and gives Orthanc its storage area
    and change callback."""
    import orthanc

    configuration = json.loads(orthanc.GetConfiguration())
    section = configuration.get("Qelvo")
    if not isinstance(section, dict) or not isinstance(section.get("StorageDirectory"), str):
        raise RuntimeError('qelvo.orthanc: the configuration needs a "Qelvo" section with "StorageDirectory"')
    store = Store(section["StorageDirectory"])
    worker = Worker(store, orthanc, configuration.get("StableAge", DEFAULT_STABLE_AGE))
    orthanc.RegisterStorageArea(lambda uuid, _, data: worker.create(uuid, data),
                                lambda uuid, _: store.read(uuid),
                                lambda uuid, _: worker.remove(uuid))
    orthanc.RegisterOnChangeCallback(worker.on_change)
    orthanc.LogWarning(f"qelvo.orthanc: storage area in {store.folder}")


class Worker:
    """Packs in the background, one job at a time, on a thread of its own: first the DICOM files
    of each series Orthanc finds stable, into one archive; then the series still owed from before
    a restart and the archives holding removed entries, once `quiet` seconds have passed without
    news of them; then every attachment still in a landing file, into an archive of its own.
    Stable series and landing files wait while files keep arriving (until none came for
    INGEST_PAUSE seconds), so that packing does not slow ingest, but never longer than `quiet`
    seconds after they were queued."""

    def __init__(self, store, orthanc, quiet):
        self.store, self.orthanc, self.quiet = store, orthanc, quiet
        self._wake = threading.Condition()
        self._owed = set(store.owed_series())
        start = time.monotonic()
        self._stable = collections.deque()  # (series, when queued)
        self._later = {("series", series): start for series in self._owed}
        self._later.update((("archive", path), start) for path in store.with_dead_entries())
        self._landing = collections.deque((uuid, start) for uuid in store.landing())
        self._last_create = start - INGEST_PAUSE
        self._stopping = False
        self._thread = threading.Thread(target=self._run, name="qelvo-orthanc")

    def create(self, uuid, data):
        self.store.create(uuid, data)
        with self._wake:
            self._last_create = time.monotonic()
            self._landing.append((uuid, self._last_create))
            self._wake.notify()

    def remove(self, uuid):
        shared = self.store.remove(uuid)
        if shared is not None:
            self._schedule(("archive", shared))

    def on_change(self, change, level, resource):
        kind = self.orthanc.ChangeType
        if change == kind.NEW_INSTANCE:
            self._owe(self._series_of(resource))
        elif change == kind.STABLE_SERIES:
            self._owe(resource)
            with self._wake:
                self._later.pop(("series", resource), None)
                self._stable.append((resource, time.monotonic()))
                self._wake.notify()
        elif change == kind.ORTHANC_STARTED:
            self._thread.start()
        elif change == kind.ORTHANC_STOPPED:
            self.stop()

    def stop(self):
        """Lets the job under way finish, then ends the thread and closes the store."""
        with self._wake:
            self._stopping = True
            self._wake.notify()
        if self._thread.is_alive():
            self._thread.join()
        self.store.close()

    def _owe(self, series):
        """Remembers, durably, that the series is to be packed (Orthanc forgets a series that
        was not stable yet when it stopped)."""
        with self._wake:
            if series is not None and series not in self._owed:
                self.store.owe_series(series)
                self._owed.add(series)

    def _series_of(self, instance):
        try:
            return json.loads(self.orthanc.RestApiGet(f"/instances/{instance}"))["ParentSeries"]
        except self.orthanc.OrthancException:
            return None  # removed meanwhile

    def _schedule(self, key):
        with self._wake:
            self._later[key] = time.monotonic()
            self._wake.notify()

    def _run(self):
        while (job := self._next_job()) is not None:
            try:
                job()
            except Exception:
                self.orthanc.LogError("qelvo.orthanc: " + traceback.format_exc())

    def _next_job(self):
        """The next job to run, waiting for one; None when stopping."""
        with self._wake:
            while not self._stopping:
                now = time.monotonic()
                idle_at = self._last_create + INGEST_PAUSE
                if self._stable and (now >= idle_at or now - self._stable[0][1] >= self.quiet):
                    return functools.partial(self._pack_series, self._stable.popleft()[0])
                due = next((key for key, last in self._later.items() if now - last >= self.quiet), None)
                if due is not None:
                    del self._later[due]
                    kind, name = due
                    return functools.partial(self._pack_series if kind == "series" else self._compact, name)
                if self._landing and (now >= idle_at or now - self._landing[0][1] >= self.quiet):
                    return functools.partial(self._pack_landing, self._landing.popleft()[0])
                wakes = [last + self.quiet for last in self._later.values()]
                wakes += [min(idle_at, queue[0][1] + self.quiet) for queue in (self._stable, self._landing) if queue]
                self._wake.wait(min(wakes) - now if wakes else None)
            return None

    def _pack_series(self, series):
        start = time.monotonic()
        uuids = self._dicom_attachments(series)
        self._pack(uuids)
        with self._wake:  # as in _owe, so that the set and the table agree
            self.store.paid_series(series)
            self._owed.discard(series)
        self.orthanc.LogWarning(f"qelvo.orthanc: series {series}: {len(uuids)} files packed in {time.monotonic() - start:.1f} s")

    def _compact(self, path):
        self._pack(self.store.live_entries(path))

    def _pack_landing(self, uuid):
        if self.store.in_landing(uuid):
            self._pack([uuid], quick=True)  # its series, when it has one, is packed again later

    def _pack(self, uuids, quick=False):
        shared = self.store.pack(uuids, quick=quick)
        if shared is not None:
            self._schedule(("archive", shared))

    def _dicom_attachments(self, series):
        """The uuids of the DICOM files of the series' instances as Orthanc has them now (an
        instance removed meanwhile is left out, a series removed meanwhile has none)."""
        uuids = []
        for instance in self._instances(series):
            try:
                info = json.loads(self.orthanc.RestApiGet(f"/instances/{instance}/attachments/dicom/info"))
            except self.orthanc.OrthancException:
                continue
            uuids.append(info["Uuid"])
        return uuids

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
