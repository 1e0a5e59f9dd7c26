"""qelvo.orthanc: the storage folder on its own (packing, removal, what a crash leaves), then a real
Orthanc with the plugin: uploads by REST and C-STORE read back byte for byte, stable series packed
into one archive, deletion, restarts and kill -9 in the middle of a pack."""

import contextlib
import email
import io
import json
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import types
import urllib.error
import urllib.request
import uuid as uuids
import zlib
from pathlib import Path

import pytest

import corpus
from dicom_fixtures import ct_like_series
import qelvo
import qelvo._orthanc_migrate
import qelvo.orthanc
from qelvo import _orthanc_store, _qelvo
from qelvo._orthanc_store import Store

pydicom = pytest.importorskip("pydicom")

CORPUS = corpus.DICOM
ORTHANC = shutil.which("Orthanc")
PLUGIN = Path("/usr/share/orthanc/plugins/libOrthancPython.so")
SCRIPT = qelvo.orthanc.SCRIPT


def series(slices, *, size=64, seed=0):
    """The files of a CT series Orthanc accepts."""
    return [data for _, data in ct_like_series(slices, size=size, seed=seed)]


def data_set(data):
    """The bytes after a DICOM file's meta group."""
    group_length = int.from_bytes(data[140:144], "little")
    return data[144 + group_length:]


def new_uuid():
    return str(uuids.uuid4())


def files_in(folder):
    """The files of the storage folder's subfolders (landing files, archives, scratch)."""
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file() and p.parent != folder)


def stored(folder, files):
    """A store in `folder` holding `files` in landing files: (store, {uuid: bytes})."""
    store = Store(folder)
    kept = {new_uuid(): data for data in files}
    for uuid, data in kept.items():
        store.create(uuid, data)
    return store, kept


def archive_files(folder):
    return sorted((folder / _orthanc_store.ARCHIVES).rglob("*.qvd"))


# The storage folder on its own.


def test_attachments_come_back_exactly_from_landing_from_their_own_archive_and_from_a_series(tmp_path):
    store, kept = stored(tmp_path, series(5) + [b'{"json": "summary"}' * 20, b""])
    assert {uuid: store.read(uuid) for uuid in kept} == kept
    for uuid in store.landing():
        assert store.pack([uuid]) is None
    assert store.landing() == []
    assert len(archive_files(tmp_path)) == len(kept)
    assert {uuid: store.read(uuid) for uuid in kept} == kept

    dicom = list(kept)[:5]
    assert store.pack(dicom) is None
    (together,) = {store.location(uuid) for uuid in dicom}
    assert [e["name"] for e in qelvo.archive_entries((tmp_path / together).read_bytes())] == dicom
    assert len(archive_files(tmp_path)) == len(kept) - 4, "the per-instance archives of the series are gone"
    assert {uuid: store.read(uuid) for uuid in kept} == kept
    assert store.pack(dicom) is None and store.location(dicom[0]) == together, "packed already: left alone"
    store.close()

    reopened = Store(tmp_path)
    assert {uuid: reopened.read(uuid) for uuid in kept} == kept


def test_a_removed_attachment_is_gone_at_once_and_its_space_comes_back_when_compacted(tmp_path):
    store, kept = stored(tmp_path, series(4, seed=1))
    landing_uuid = new_uuid()
    store.create(landing_uuid, b"not packed yet")
    assert store.remove(landing_uuid) is None
    assert not (tmp_path / _orthanc_store.LANDING / landing_uuid[:2] / landing_uuid).exists()

    store.pack(list(kept))
    (archive,) = archive_files(tmp_path)
    first, *rest = kept
    assert store.remove(first) == str(archive.relative_to(tmp_path))
    with pytest.raises(KeyError):
        store.read(first)
    assert store.with_dead_entries() == [str(archive.relative_to(tmp_path))]

    assert store.pack(store.live_entries(store.with_dead_entries()[0])) is None
    (compacted,) = archive_files(tmp_path)
    assert compacted != archive
    assert sorted(e["name"] for e in qelvo.archive_entries(compacted.read_bytes())) == sorted(rest)
    assert store.with_dead_entries() == []
    for uuid in rest:
        assert store.remove(uuid) in (None, str(compacted.relative_to(tmp_path)))
    assert archive_files(tmp_path) == [], "the last removal takes the archive"
    with pytest.raises(KeyError):
        store.remove(first)


def test_reading_a_packed_series_file_by_file_restores_a_tile_of_files_at_a_time(tmp_path, monkeypatch):
    store, kept = stored(tmp_path, series(40, size=16, seed=5))
    store.pack(list(kept))
    reopened = Store(tmp_path)  # nothing cached
    calls = []
    restore_path = _qelvo._restore_path
    monkeypatch.setattr(_qelvo, "_restore_path", lambda *a, **k: calls.append(k["names"]) or restore_path(*a, **k))
    assert {uuid: reopened.read(uuid) for uuid in kept} == kept
    assert [len(names) for names in calls] == [_orthanc_store.GROUP, 40 - _orthanc_store.GROUP]
    first = next(iter(kept))
    reopened.remove(first)
    with pytest.raises(KeyError):
        reopened.read(first)


def test_a_damaged_archive_gives_exact_bytes_or_an_error_never_other_bytes(tmp_path):
    store, kept = stored(tmp_path, series(40, size=32, seed=6))
    store.pack(list(kept))
    (archive,) = archive_files(tmp_path)
    damaged = bytearray(archive.read_bytes())
    damaged[len(damaged) // 2] ^= 0x10
    archive.write_bytes(bytes(damaged))
    outcomes = []
    for uuid, data in kept.items():
        try:
            outcomes.append(Store(tmp_path).read(uuid) == data)  # a fresh cache each time
        except RuntimeError:
            outcomes.append(None)
    assert None in outcomes and False not in outcomes


def test_an_attachment_removed_while_it_is_packed_leaves_a_dead_entry(tmp_path, monkeypatch):
    store, kept = stored(tmp_path, series(3, seed=2))
    victim = list(kept)[1]
    pack_files = qelvo.pack_dicom_files

    def remove_meanwhile(files, path, **kwargs):
        store.remove(victim)
        return pack_files(files, path, **kwargs)

    monkeypatch.setattr(qelvo, "pack_dicom_files", remove_meanwhile)
    dead = store.pack(list(kept))
    assert dead is not None and store.with_dead_entries() == [dead]
    assert len(qelvo.archive_entries((tmp_path / dead).read_bytes())) == 3
    assert {uuid: store.read(uuid) for uuid in kept if uuid != victim} == {u: d for u, d in kept.items() if u != victim}


@pytest.mark.parametrize("fault", ["pack", "prove", "switch"])
def test_a_pack_that_fails_midway_loses_nothing_and_leaves_nothing_after_reopening(tmp_path, monkeypatch, fault):
    store, kept = stored(tmp_path, series(3, seed=3))
    for uuid in kept:
        store.pack([uuid])
    before = files_in(tmp_path)

    def fail(*args, **kwargs):
        raise OSError("disk on fire")

    target = {"pack": (qelvo, "pack_dicom_files"), "prove": (Store, "_prove"), "switch": (Store, "_switch")}[fault]
    monkeypatch.setattr(*target, fail)
    with pytest.raises(OSError, match="disk on fire"):
        store.pack(list(kept))
    monkeypatch.undo()
    store.close()
    reopened = Store(tmp_path)
    assert files_in(tmp_path) == before
    assert {uuid: reopened.read(uuid) for uuid in kept} == kept


def test_opening_removes_what_a_crash_leaves_and_nothing_else(tmp_path):
    store, kept = stored(tmp_path, series(2, seed=4))
    store.pack([list(kept)[0]])
    store.close()
    before = files_in(tmp_path)
    stray = new_uuid()
    leftovers = [
        f"{_orthanc_store.LANDING}/{stray[:2]}/{stray}",  # written, never mapped
        f"{_orthanc_store.LANDING}/{stray[:2]}/{stray}.tmp",  # cut short while written
        f"{_orthanc_store.ARCHIVES}/ab/ab{'0' * 30}.qvd",  # a pack whose switch never came
        f"{_orthanc_store.ARCHIVES}/ab/ab{'0' * 30}.qvd.tmp-1",
        f"{_orthanc_store.SCRATCH}/x/{stray}",
    ]
    for name in leftovers:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(b"left over")
    reopened = Store(tmp_path)
    assert files_in(tmp_path) == before
    assert {uuid: reopened.read(uuid) for uuid in kept} == kept


def header_copy(data):
    """Orthanc's copy of a DICOM file's header: its bytes before the pixel data element."""
    return data[:data.rfind(b"\xe0\x7f\x10\x00")]


def test_header_copies_packed_with_their_files_cost_no_entry_and_read_back_exactly(tmp_path):
    files = series(4, seed=9)
    store, kept = stored(tmp_path, files)
    dicom = list(kept)
    copies = {new_uuid(): dicom[i] for i in range(4)}
    wrong = new_uuid()  # said to be a header copy, but not the file's leading bytes
    for uuid, of in copies.items():
        store.create(uuid, header_copy(kept[of]))
        kept[uuid] = header_copy(kept[of])
    store.create(wrong, b"\0" * 200)
    kept[wrong] = b"\0" * 200
    assert store.pack(list(kept), headers={**copies, wrong: dicom[0]}) is None
    (archive,) = archive_files(tmp_path)
    assert sorted(e["name"] for e in qelvo.archive_entries(archive.read_bytes())) == sorted(dicom + [wrong])
    assert {uuid: Store(tmp_path).read(uuid) for uuid in kept} == kept  # no cache
    assert store.pack(list(kept)) is None and archive_files(tmp_path) == [archive], "packed already: left alone"

    first_copy, second_copy = list(copies)[:2]
    assert store.remove(first_copy) is None, "a header copy holds no bytes of its own"
    kept.pop(first_copy)
    assert store.with_dead_entries() == []
    assert store.remove(dicom[0]) == str(archive.relative_to(tmp_path))
    kept.pop(dicom[0])
    assert store.with_dead_entries() == [str(archive.relative_to(tmp_path))]
    store.remove(dicom[1])  # its copy, still kept, is packed as an entry of its own when the archive is compacted
    kept.pop(dicom[1])
    assert store.pack(store.live_entries(store.with_dead_entries()[0])) is None
    (compacted,) = archive_files(tmp_path)
    assert sorted(e["name"] for e in qelvo.archive_entries(compacted.read_bytes())) == sorted(dicom[2:] + [wrong, second_copy])
    assert store.with_dead_entries() == []
    assert {uuid: Store(tmp_path).read(uuid) for uuid in kept} == kept

    with sqlite3.connect(tmp_path / _orthanc_store.DATABASE) as db:
        db.execute("UPDATE attachment SET trim = trim + 1 WHERE lead IS NOT NULL")
    for uuid in list(copies)[2:]:
        with pytest.raises(RuntimeError, match="not the header copy kept"):
            Store(tmp_path).read(uuid)
    with sqlite3.connect(tmp_path / _orthanc_store.DATABASE) as db:  # as if its archive's number were taken by a smaller one
        db.execute("UPDATE attachment SET lead = lead + 100 WHERE lead IS NOT NULL")
    with pytest.raises(RuntimeError, match="no entry"):
        Store(tmp_path).read(list(copies)[2])
    for uuid in list(kept):
        store.remove(uuid)
    assert archive_files(tmp_path) == [], "the last removal takes the archive"


def orthanc_compressed(data, level=_orthanc_store.ORTHANC_ZLIB_LEVEL):
    """An attachment as Orthanc hands it over with "StorageCompression" on."""
    return len(data).to_bytes(8, "little") + zlib.compress(data, level)


def test_orthanc_compressed_attachments_are_kept_unwrapped_only_where_that_is_proved_exact(tmp_path):
    files = series(3, seed=8)
    given = {new_uuid(): orthanc_compressed(data) for data in files}
    unwrapped = dict(given)
    others = [orthanc_compressed(files[0], level=9), orthanc_compressed(files[0])[:-1], b"\0" * 8, b"",
              b"not compressed at all"]
    given.update((new_uuid(), data) for data in others)
    store = Store(tmp_path)
    for uuid, data in given.items():
        store.create(uuid, data, compressed=True)
    landing = {uuid: (tmp_path / store.location(uuid)).read_bytes() for uuid in given}
    assert {uuid: landing[uuid] for uuid in unwrapped} == dict(zip(unwrapped, files)), "the DICOM files inside"
    assert all(landing[uuid] == data for uuid, data in given.items() if uuid not in unwrapped), "kept as given"
    assert {uuid: store.read(uuid) for uuid in given} == given
    store.pack(list(unwrapped))
    entries = qelvo.archive_entries((tmp_path / store.location(next(iter(unwrapped)))).read_bytes())
    assert len(entries) == 3 and all(e["stack"] == 0 for e in entries), "packed as DICOM, one volume"
    assert {uuid: Store(tmp_path).read(uuid) for uuid in given} == given


def test_once_zlib_compresses_otherwise_unwrapped_attachments_are_refused_and_new_ones_kept_as_given(tmp_path, monkeypatch):
    files = series(2, seed=25)
    store = Store(tmp_path)
    assert not (tmp_path / _orthanc_store.ZLIB_CANARY).exists(), "recorded with the first attachment unwrapped"
    before = {new_uuid(): orthanc_compressed(data) for data in files}
    for uuid, data in before.items():
        store.create(uuid, data, compressed=True)
    store.pack(list(before))
    store.close()

    # Another zlib build (a system upgrade): valid streams, other bytes at the same level; Orthanc
    # compresses with it too. Level 1 stands in for it.
    monkeypatch.setattr(_orthanc_store, "deflate", lambda contents: zlib.compress(contents, 1))
    changed = Store(tmp_path)
    after = {new_uuid(): len(data).to_bytes(8, "little") + zlib.compress(data, 1) for data in files}
    for uuid, data in after.items():
        changed.create(uuid, data, compressed=True)
    assert all((tmp_path / changed.location(uuid)).read_bytes() == data for uuid, data in after.items()), "kept as given"
    assert {uuid: changed.read(uuid) for uuid in after} == after
    assert _orthanc_store.ZLIB_CANARY in changed.zlib_changed  # logged by the plugin at start
    for uuid in before:
        with pytest.raises(RuntimeError, match=f"{uuid}.*compresses otherwise than the one attachments were kept "
                                               f"unwrapped with .*{_orthanc_store.ZLIB_CANARY}"):
            changed.read(uuid)
    assert sorted(map(changed.contents, before)) == sorted(files), "the files inside are still there"
    changed.close()

    monkeypatch.undo()  # the zlib they were unwrapped with, installed again
    everything = {**before, **after}
    again = Store(tmp_path)
    assert again.zlib_changed is None and {uuid: again.read(uuid) for uuid in everything} == everything


@pytest.mark.parametrize("uuid", ["../../etc/passwd", "ABCDEF01-2345-6789-abcd-ef0123456789", ""])
def test_only_attachment_uuids_become_file_names(tmp_path, uuid):
    with pytest.raises(ValueError, match="not an attachment uuid"):
        Store(tmp_path).create(uuid, b"x")
    assert files_in(tmp_path) == []


def test_a_uuid_given_twice_is_refused_and_the_first_kept(tmp_path):
    store = Store(tmp_path)
    uuid = new_uuid()
    store.create(uuid, b"first")
    with pytest.raises(FileExistsError):
        store.create(uuid, b"second")
    assert store.read(uuid) == b"first"


@pytest.mark.parametrize("columns", ["uuid TEXT PRIMARY KEY, location TEXT NOT NULL",
                                     "uuid BLOB PRIMARY KEY, archive INTEGER, zlib_level INTEGER, header_of BLOB, "
                                     "size INTEGER, digest BLOB, indexed INTEGER"])
def test_a_database_of_an_earlier_layout_is_refused_with_a_message(tmp_path, columns):
    with sqlite3.connect(tmp_path / _orthanc_store.DATABASE) as db:
        db.execute(f"CREATE TABLE attachment ({columns}) WITHOUT ROWID")
    with pytest.raises(RuntimeError, match="earlier, unreleased layout"):
        Store(tmp_path)


def test_importing_the_modules_outside_orthanc_does_nothing():
    code = ("import sys; before = list(sys.path); import qelvo.orthanc, qelvo._orthanc_script; "
            "assert sys.path == before and 'orthanc' not in sys.modules, sys.path")
    subprocess.run([sys.executable, "-c", code], check=True)


def test_a_remove_racing_a_pack_that_empties_the_same_landing_file(tmp_path, monkeypatch):
    """The remove commits, the pack's switch then unlinks the landing file it emptied, and only
    then does the remove reach its own unlink."""
    store, kept = stored(tmp_path, series(3, seed=7))
    victim = list(kept)[1]
    committed, switched, outcome = threading.Event(), threading.Event(), []
    drop, switch, pack_files = store._cache.drop, Store._switch, qelvo.pack_dicom_files

    def drop_after_the_switch(uuid):
        committed.set()
        switched.wait(30)
        drop(uuid)

    def remove():
        try:
            outcome.append(store.remove(victim))
        except BaseException as error:
            outcome.append(error)

    def pack_with_a_remove_under_way(files, path, **kwargs):
        threading.Thread(target=remove).start()
        assert committed.wait(30)
        return pack_files(files, path, **kwargs)

    def switch_then_let_the_remove_go_on(*args):
        try:
            return switch(*args)
        finally:
            switched.set()

    monkeypatch.setattr(store._cache, "drop", drop_after_the_switch)
    monkeypatch.setattr(qelvo, "pack_dicom_files", pack_with_a_remove_under_way)
    monkeypatch.setattr(Store, "_switch", switch_then_let_the_remove_go_on)
    store.pack(list(kept))
    deadline = time.monotonic() + 30
    while not outcome and time.monotonic() < deadline:
        time.sleep(0.01)
    assert outcome == [None], "the remove succeeds though the pack removed the file first"
    with pytest.raises(KeyError):
        store.read(victim)
    assert {uuid: store.read(uuid) for uuid in kept if uuid != victim} == {u: d for u, d in kept.items() if u != victim}


# The worker, beside a stand-in for Orthanc's plugin module.


class InternalError(BaseException):
    """As the extension's internal error (which is not a module attribute): not an Exception."""


class FakeOrthanc:
    """What the worker asks of Orthanc's plugin module: one series of instances, each with a
    DICOM file and a header attachment, and a log."""

    ChangeType = types.SimpleNamespace(NEW_INSTANCE="new instance", STABLE_SERIES="stable series",
                                       ORTHANC_STARTED="started", ORTHANC_STOPPED="stopped")
    ContentType = types.SimpleNamespace(DICOM=1, DICOM_UNTIL_PIXEL_DATA=3, UNKNOWN=0)

    class OrthancException(Exception):
        pass

    def __init__(self, series_id):
        self.series, self.instances, self.sop_instances, self.log = series_id, {}, {}, []

    def RestApiPost(self, uri, body):
        assert uri == "/tools/lookup"
        instance = self.sop_instances.get(body if isinstance(body, str) else body.decode())
        return json.dumps([{"Type": "Instance", "ID": instance}] if instance else [])

    def RestApiGet(self, uri):
        parts = uri.strip("/").split("/")
        if parts == ["series", self.series, "instances"]:
            return json.dumps([{"ID": instance} for instance in self.instances])
        if parts[0] == "instances" and parts[1] in self.instances:
            attachments = self.instances[parts[1]]
            if len(parts) == 2:
                return json.dumps({"ParentSeries": self.series})
            if len(parts) == 3:
                return json.dumps(list(attachments))
            return json.dumps({"Uuid": attachments[parts[3]]})
        if parts == ["statistics"]:
            return json.dumps({"TotalDiskSize": "1000"})
        raise self.OrthancException(uri)

    def LogError(self, text):
        self.log.append(text)

    def LogWarning(self, text):
        if "reclaimed" in text:
            self.log.append(text)

    LogInfo = lambda self, text: None  # noqa: E731


@pytest.fixture
def series_in_worker(tmp_path):
    """Makes a worker (not started) over a store holding a series of 4 instances, with its
    stand-in Orthanc: (worker, orthanc, {uuid: bytes}); stops it at the end."""
    workers = []

    def make(seed, retry_delays):
        orthanc = FakeOrthanc(f"series-{seed}")
        store = Store(tmp_path)
        kept = {}
        for data in series(4, size=32, seed=seed):
            instance = new_uuid()
            orthanc.instances[instance] = {"dicom": new_uuid(), "dicom-until-pixel-data": new_uuid()}
            orthanc.sop_instances[pydicom.dcmread(io.BytesIO(data)).SOPInstanceUID] = instance
            for name, contents in (("dicom", data), ("dicom-until-pixel-data", header_copy(data))):
                store.create(orthanc.instances[instance][name], contents, of_instance=True)
                kept[orthanc.instances[instance][name]] = contents
        workers.append(qelvo.orthanc.Worker(store, orthanc, 0.05, retry_delays))
        return workers[-1], orthanc, kept

    yield make
    for worker in workers:
        worker.stop()


def wait_for(condition, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "the worker did not get there"
        time.sleep(0.02)


def packed_together(store, uuids_wanted):
    locations = {store.location(uuid) for uuid in uuids_wanted}
    return len(locations) == 1 and not locations.pop().startswith(_orthanc_store.LANDING)


@pytest.mark.parametrize("error", [InternalError("broken invariant"), OSError("disk on fire")])
def test_a_series_pack_that_fails_once_is_logged_with_the_series_and_done_on_retry(series_in_worker, tmp_path, monkeypatch, error):
    worker, orthanc, kept = series_in_worker(20, retry_delays=(0.05,))
    pack = Store.pack
    failures = []

    def fail_once(self, uuids_to_pack, **kwargs):
        if not failures:
            failures.append(uuids_to_pack)
            raise error
        return pack(self, uuids_to_pack, **kwargs)

    monkeypatch.setattr(Store, "pack", fail_once)
    worker.on_change("stable series", None, orthanc.series)  # queued before the thread starts: the first job
    worker.on_change("started", None, None)
    wait_for(lambda: packed_together(worker.store, kept))
    worker.stop()
    assert set(failures[0]) == set(kept), "the failed job was the series, all its attachments"
    assert len(orthanc.log) == 1 and orthanc.log[0].startswith(f"qelvo.orthanc: series {orthanc.series}: failure 1")
    assert type(error).__name__ in orthanc.log[0]
    reopened = Store(tmp_path)
    assert {uuid: reopened.read(uuid) for uuid in kept} == kept
    assert reopened.owed_series() == {}


def test_a_job_that_keeps_failing_is_parked_reported_and_taken_up_again_on_news(series_in_worker, tmp_path, monkeypatch):
    worker, orthanc, kept = series_in_worker(21, retry_delays=(0.01, 0.02))
    pack = Store.pack

    def fail_for_the_series(self, uuids_to_pack, **kwargs):
        if len(uuids_to_pack) > 1:
            raise InternalError("broken invariant")
        return pack(self, uuids_to_pack, **kwargs)

    monkeypatch.setattr(Store, "pack", fail_for_the_series)
    worker.on_change("stable series", None, orthanc.series)
    worker.on_change("started", None, None)
    wait_for(lambda: worker.status()["parked"])
    wait_for(lambda: worker.status()["queue"] == 0)  # the landing files, packed one by one
    status = worker.status()
    (parked,) = status["parked"]
    assert parked["job"] == "series" and parked["id"] == orthanc.series and parked["failures"] == 3
    assert "InternalError: broken invariant" in parked["error"]
    assert status["retrying"] == 0 and status["attachment_bytes"] == 1000
    assert status["storage_bytes"] > sum(p.stat().st_size for p in archive_files(tmp_path)) > 0
    assert status["ratio"] == status["storage_bytes"] / 1000
    assert [line.split(": ")[2] for line in orthanc.log] == [
        "failure 1, tried again in 0.01 s", "failure 2, tried again in 0.02 s",
        "parked after 3 failures (listed by /qelvo/status)"]
    assert worker.store.owed_series().keys() == {orthanc.series}, "still owed, for the next start"

    monkeypatch.setattr(Store, "pack", pack)
    worker.on_change("stable series", None, orthanc.series)  # news of the series: tried afresh
    wait_for(lambda: packed_together(worker.store, kept))
    wait_for(lambda: not worker.status()["parked"])
    worker.stop()


def test_a_series_pack_under_way_leaves_the_series_owed_when_an_instance_arrives_meanwhile(series_in_worker, tmp_path, monkeypatch):
    worker, orthanc, kept = series_in_worker(22, retry_delays=(0.05,))
    pack = Store.pack
    arrivals = []

    def an_instance_arrives_meanwhile(self, uuids_to_pack, **kwargs):
        if len(uuids_to_pack) > 1 and not arrivals:
            arrivals.append(new_uuid())
            worker.on_change("new instance", None, next(iter(orthanc.instances)))
        return pack(self, uuids_to_pack, **kwargs)

    worker.on_change("new instance", None, next(iter(orthanc.instances)))
    assert worker.store.owed_series().keys() == {orthanc.series}
    monkeypatch.setattr(Store, "pack", an_instance_arrives_meanwhile)
    worker.on_change("stable series", None, orthanc.series)
    worker.on_change("started", None, None)
    wait_for(lambda: packed_together(worker.store, kept))
    worker.stop()
    assert Store(tmp_path).owed_series().keys() == {orthanc.series}, "packed again after the next start"


def log_bytes(folder):
    """Bytes of the database's write-ahead log and its shared-memory index."""
    total = 0
    for path in folder.glob(f"{_orthanc_store.DATABASE}-*"):
        with contextlib.suppress(FileNotFoundError):  # removed as we looked
            total += path.stat().st_size
    return total


def test_the_database_log_is_removed_once_the_worker_is_idle_and_back_for_writes(series_in_worker, tmp_path):
    worker, orthanc, kept = series_in_worker(23, retry_delays=(0.05,))
    assert log_bytes(tmp_path) > 0, "the landing files' rows are in the log"
    worker.on_change("started", None, None)
    wait_for(lambda: not worker.store.landing())
    wait_for(lambda: log_bytes(tmp_path) == 0)
    worker.on_change("stable series", None, orthanc.series)
    wait_for(lambda: packed_together(worker.store, kept))
    wait_for(lambda: log_bytes(tmp_path) == 0)
    assert {uuid: worker.store.read(uuid) for uuid in kept} == kept
    assert log_bytes(tmp_path) == 0, "reads leave no log"
    worker.create(new_uuid(), b"more")
    assert (tmp_path / f"{_orthanc_store.DATABASE}-wal").stat().st_size > 0, "writes go through the log again"
    worker.stop()
    assert log_bytes(tmp_path) == 0


# A real Orthanc with the plugin.

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """An Orthanc on the loopback interface with the plugin (unless `qelvo` is false), its index
    and archives under `root`; `plugins` more plugins, `settings` more configuration."""

    def __init__(self, root, *, qelvo=True, plugins=(), **settings):
        self.root = root
        self.storage = root / "qelvo"
        self.http, self.dicom = free_port(), free_port()
        self.config = root / "orthanc.json"
        with_qelvo = {"PythonScript": str(SCRIPT), "Qelvo": {"StorageDirectory": str(self.storage)}} if qelvo else {}
        self.config.write_text(json.dumps({
            "Name": "qelvo-test", "StorageDirectory": str(root / "orthanc"), "HttpPort": self.http,
            "DicomPort": self.dicom, "RemoteAccessAllowed": False, "AuthenticationEnabled": False,
            "Plugins": [str(PLUGIN)] * qelvo + [str(plugin) for plugin in plugins], "StableAge": 1,
            "MaximumStorageCacheSize": 0,  # every read reaches the storage area
            **with_qelvo, **settings,
        }))
        self.process = None

    def start(self):
        self.log = open(self.root / "orthanc.log", "ab")
        self.process = subprocess.Popen([ORTHANC, str(self.config)], stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 30
        while True:
            try:
                return self.get("/system")
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError((self.root / "orthanc.log").read_text()[-3000:])
                time.sleep(0.1)

    def stop(self):
        self.request("POST", "/tools/shutdown")
        self.process.wait(60)
        self.log.close()

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()
        self.log.close()

    def request(self, method, path, body=None, headers=None):
        return self.response(method, path, body, headers)[1]

    def response(self, method, path, body=None, headers=None):
        """(headers, body) of the answer."""
        request = urllib.request.Request(f"http://127.0.0.1:{self.http}{path}", data=body, method=method,
                                         headers=headers or {})
        with urllib.request.urlopen(request, timeout=120) as response:
            return response.headers, response.read()

    def get(self, path):
        return json.loads(self.request("GET", path))

    def upload(self, data):
        return json.loads(self.request("POST", "/instances", data))["ID"]

    def lookup(self, sop_instance_uid):
        (found,) = json.loads(self.request("POST", "/tools/lookup", sop_instance_uid.encode()))
        return found["ID"]

    def file(self, instance):
        return self.request("GET", f"/instances/{instance}/file")

    def dicom_uuid(self, instance):
        return self.get(f"/instances/{instance}/attachments/dicom/info")["Uuid"]

    def attachment_uuids(self, instance):
        """The uuids of every attachment Orthanc keeps for the instance."""
        return {self.get(f"/instances/{instance}/attachments/{name}/info")["Uuid"]
                for name in self.get(f"/instances/{instance}/attachments")}

    def query(self, sql, parameters=()):
        # Closed at once: left to the garbage collector, it would keep the plugin from removing its log.
        with contextlib.closing(sqlite3.connect(f"file:{self.storage / _orthanc_store.DATABASE}?mode=ro", uri=True)) as db:
            return db.execute(sql, parameters).fetchall()

    def locations(self):
        """{uuid: location} as the plugin's database has it now."""
        return {(uuid := _orthanc_store.uuid_of(kept)): _orthanc_store.location(number, uuid)
                for kept, number in self.query("SELECT uuid, archive FROM attachment")}

    def packed(self, uuids_wanted):
        """The archive that the attachments `uuids_wanted` fill alone (no other attachment, and
        no entry of a removed one), or None."""
        locations = self.locations()
        held = {locations.get(u) for u in uuids_wanted}
        if len(held) != 1 or None in held:
            return None
        (location,) = held
        if any(at == location and u not in uuids_wanted for u, at in locations.items()):
            return None
        if location.startswith(_orthanc_store.LANDING):
            return None
        number = int(Path(location).stem, 16)
        return location if self.query("SELECT dead FROM archive WHERE id = ?", (number,)) == [(0,)] else None

    def wait_until_packed(self, instances, timeout=60):
        """Waits until the attachments of `instances` fill one archive alone; its location."""
        uuids_wanted = set().union(*map(self.attachment_uuids, instances))
        deadline = time.monotonic() + timeout
        while (location := self.packed(uuids_wanted)) is None:
            locations = self.locations()
            assert time.monotonic() < deadline, f"not packed in {timeout} s: {[locations.get(u) for u in uuids_wanted]}"
            time.sleep(0.2)
        return location

    def wait_until_landing_empty(self, timeout=60):
        deadline = time.monotonic() + timeout
        while any(v.startswith(_orthanc_store.LANDING) for v in self.locations().values()):
            assert time.monotonic() < deadline, "landing files not packed"
            time.sleep(0.2)


def embedded_python():
    """The minor version of the system Python, which Debian's plugin embeds."""
    out = subprocess.run(["/usr/bin/python3", "-c", "import sys; print(*sys.version_info[:2])"], capture_output=True,
                         text=True)
    return tuple(map(int, out.stdout.split())) if out.returncode == 0 else None


def skip_without_orthanc():
    if not ORTHANC or not PLUGIN.is_file():
        pytest.skip("Orthanc or its Python plugin (orthanc-python) is not installed")
    if embedded_python() != sys.version_info[:2]:
        pytest.skip(f"Orthanc's plugin embeds Python {embedded_python()}, this package is built for {sys.version_info[:2]}")


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    skip_without_orthanc()
    server = Server(tmp_path_factory.mktemp("orthanc"))
    server.start()
    yield server
    if server.process.poll() is None:
        server.stop()


def test_corpus_uploaded_by_rest_comes_back_byte_for_byte(server):
    if not CORPUS.is_dir():
        pytest.skip("the DICOM corpus (../shared/corpus/dicom) is not present")
    accepted = {}
    for path in sorted(p for p in CORPUS.rglob("*") if p.is_file() and p.name != "MANIFEST.tsv"):
        data = path.read_bytes()
        try:
            accepted.setdefault(server.upload(data), data)
        except urllib.error.HTTPError:
            continue  # not a file Orthanc takes
    assert len(accepted) > 100
    assert all(server.file(instance) == data for instance, data in accepted.items())
    server.wait_until_landing_empty()
    assert all(server.file(instance) == data for instance, data in accepted.items())


def test_a_file_the_storage_area_cannot_keep_is_refused(server):
    landing = server.storage / _orthanc_store.LANDING
    landing.rename(landing.with_name("away"))
    landing.mkdir()  # without its subfolders: every create fails
    try:
        (data,) = series(1, seed=14)
        with pytest.raises(urllib.error.HTTPError):
            server.upload(data)
    finally:
        landing.rmdir()
        landing.with_name("away").rename(landing)
    sop = pydicom.dcmread(io.BytesIO(data)).SOPInstanceUID
    assert json.loads(server.request("POST", "/tools/lookup", sop.encode())) == []
    assert server.file(server.upload(data)) == data


def test_c_store_then_the_stable_series_is_packed_into_one_archive(server, tmp_path):
    storescu = shutil.which("storescu")
    if not storescu:
        pytest.skip("dcmtk's storescu is not installed")
    files = series(12, seed=10)
    for i, data in enumerate(files):
        (tmp_path / f"{i}.dcm").write_bytes(data)
    subprocess.run([storescu, "127.0.0.1", str(server.dicom), *sorted(map(str, tmp_path.glob("*.dcm")))], check=True,
                   capture_output=True)
    wanted = {server.lookup(pydicom.dcmread(io.BytesIO(data)).SOPInstanceUID): data for data in files}
    location = server.wait_until_packed(wanted)
    entries = {e["name"]: e for e in qelvo.archive_entries((server.storage / location).read_bytes())}
    dicom = [entries[server.dicom_uuid(instance)] for instance in wanted]
    assert all(e["stack"] == 0 for e in dicom), "one stack: the series as one volume"
    # Orthanc writes a file meta group of its own around the data set it received.
    assert all(data_set(server.file(instance)) == data_set(data) for instance, data in wanted.items())


def test_deleting_instances_of_a_packed_series(server):
    files = series(6, seed=11)
    instances = [server.upload(data) for data in files]
    location = server.wait_until_packed(instances)
    victim = server.dicom_uuid(instances[2])
    server.request("DELETE", f"/instances/{instances[2]}")
    assert victim not in server.locations(), "forgotten at once"
    kept = dict(zip(instances[:2] + instances[3:], files[:2] + files[3:]))
    assert all(server.file(i) == data for i, data in kept.items())
    compacted = server.wait_until_packed(kept, timeout=30)  # once the archive has been quiet for StableAge
    assert compacted != location and not (server.storage / location).exists()
    assert all(server.file(i) == data for i, data in kept.items())
    for instance in kept:
        server.request("DELETE", f"/instances/{instance}")
    assert not (server.storage / compacted).exists()


def test_a_restart_keeps_everything(server):
    files = series(4, seed=12)
    instances = dict(zip((server.upload(data) for data in files), files))
    server.stop()
    server.start()
    assert all(server.file(i) == data for i, data in instances.items())
    server.wait_until_packed(instances)
    assert all(server.file(i) == data for i, data in instances.items())


def test_an_attachment_left_by_a_crash_before_orthanc_recorded_it_is_reclaimed(server):
    files = series(3, seed=17)
    instances = dict(zip((server.upload(data) for data in files), files))
    server.kill()  # the uploads' files are still in landing files, not known to be in Orthanc's index
    store = Store(server.storage)
    (never_recorded,) = series(1, seed=18)
    orphans = {new_uuid(): never_recorded, new_uuid(): files[0]}  # the second: a copy Orthanc never recorded
    for uuid, data in orphans.items():
        store.create(uuid, data, of_instance=True)
    store.close()
    server.start()
    deadline = time.monotonic() + 60
    while orphans.keys() & server.locations().keys():
        assert time.monotonic() < deadline, "the orphans were not reclaimed"
        time.sleep(0.2)
    assert all(server.file(i) == data for i, data in instances.items())
    named = set().union(*map(server.attachment_uuids, instances))
    assert named <= server.locations().keys()
    assert b"reclaimed" in (server.root / "orthanc.log").read_bytes()


def series_pack_under_way(scratch):
    """True while files of several attachments are gathered for a pack."""
    try:
        return any(len(list(pack.iterdir())) > 1 for pack in scratch.iterdir())
    except FileNotFoundError:
        return False  # a pack ended as we looked


def test_kill_9_while_a_series_is_packed_loses_nothing(server):
    files = series(48, size=128, seed=13)
    instances = dict(zip((server.upload(data) for data in files), files))
    uuids_wanted = set().union(*map(server.attachment_uuids, instances))
    kills = 0
    for delay in (0.0, 0.1, 0.2, 0.4):  # gathering, packing, proving, switching (as it falls)
        while not series_pack_under_way(server.storage / _orthanc_store.SCRATCH):
            if server.packed(uuids_wanted):
                break
            time.sleep(0.02)
        else:
            time.sleep(delay)
            server.kill()
            kills += 1
            server.start()
            assert all(server.file(i) == data for i, data in instances.items())
            continue
        break
    assert kills >= 2
    location = server.wait_until_packed(instances)
    assert all(server.file(i) == data for i, data in instances.items())
    # The move to the new archive is committed before the pack unlinks the files it emptied and
    # its scratch folder: on a loaded machine the test can look in between.
    scratch, deadline = server.storage / _orthanc_store.SCRATCH, time.monotonic() + 30
    while scratch.is_dir() and any(scratch.iterdir()):
        assert time.monotonic() < deadline, "the pack did not end"
        time.sleep(0.1)
    referenced = set(server.locations().values())
    on_disk = {str(p.relative_to(server.storage)) for p in server.storage.rglob("*")
               if p.is_file() and p.parent.name != server.storage.name}
    assert on_disk == referenced and location in on_disk


def wait_until_idle(server, timeout=60):
    """Waits until the worker has nothing queued and has truncated its database's log; the
    status it reports then."""
    deadline = time.monotonic() + timeout
    while (status := server.get(qelvo.orthanc.STATUS_ROUTE))["queue"] or log_bytes(server.storage):
        assert time.monotonic() < deadline, f"not idle in {timeout} s: {status}"
        time.sleep(0.2)
    return status


def test_once_idle_the_folder_holds_each_series_in_one_archive_and_no_log(server):
    files = series(8, seed=15)
    instances = dict(zip((server.upload(data) for data in files), files))
    location = server.wait_until_packed(instances)
    status = wait_until_idle(server)
    assert status["parked"] == [] and status["retrying"] == 0
    assert status["storage_bytes"] > (server.storage / location).stat().st_size
    assert status["ratio"] == status["storage_bytes"] / status["attachment_bytes"]
    assert all(server.file(i) == data for i, data in instances.items())
    with pytest.raises(urllib.error.HTTPError) as refused:
        server.request("POST", qelvo.orthanc.STATUS_ROUTE, b"{}")
    assert refused.value.code == 405


def test_with_orthanc_compression_series_are_packed_as_dicom_and_read_back_exactly(tmp_path):
    skip_without_orthanc()
    server = Server(tmp_path, StorageCompression=True)
    server.start()
    try:
        files = series(6, seed=16)
        instances = dict(zip((server.upload(data) for data in files), files))
        assert all(server.file(i) == data for i, data in instances.items())
        location = server.wait_until_packed(instances)
        entries = {e["name"]: e for e in qelvo.archive_entries((server.storage / location).read_bytes())}
        assert all(entries[server.dicom_uuid(i)]["stack"] == 0 for i in instances), "packed as DICOM, one volume"
        assert all(server.file(i) == data for i, data in instances.items())
        server.stop()
        server.start()
        assert all(server.file(i) == data for i, data in instances.items())
    finally:
        if server.process.poll() is None:
            server.stop()


def test_attachments_orthanc_never_recorded_are_reclaimed_after_a_restart(series_in_worker, tmp_path):
    worker, orthanc, kept = series_in_worker(23, retry_delays=(0.05,))
    worker.stop()  # the store as a crash between handing files over and recording them left it
    store = Store(tmp_path)
    (unknown,) = series(1, size=32, seed=24)
    known = next(iter(kept.values()))
    orphans = {new_uuid(): unknown, new_uuid(): header_copy(unknown), new_uuid(): known}  # the last: a second copy
    unchecked = {new_uuid(): b"no SOP Instance UID in here"}
    for uuid, data in orphans.items():
        store.create(uuid, data, of_instance=True)
    for uuid, data in unchecked.items():
        store.create(uuid, data, of_instance=True)
    other = new_uuid()
    store.create(other, unknown)  # not a DICOM file or header copy for Orthanc: never checked
    store.close()

    restarted = qelvo.orthanc.Worker(Store(tmp_path), orthanc, 0.05)
    restarted.on_change("started", None, None)
    wait_for(lambda: restarted.store.unindexed() == list(unchecked))
    restarted.stop()
    reopened = Store(tmp_path)
    for uuid in orphans:
        with pytest.raises(KeyError):
            reopened.read(uuid)
    assert {uuid: reopened.read(uuid) for uuid in kept} == kept
    assert reopened.read(other) == unknown and reopened.read(*unchecked) == unchecked[next(iter(unchecked))]
    assert sorted(line.split()[2] for line in orthanc.log) == sorted(orphans)


DICOMWEB = Path("/usr/share/orthanc/plugins/libOrthancDicomWeb.so")


def wado_parts(server, path, part_type):
    """The payloads of the parts of a WADO-RS answer."""
    headers, body = server.response("GET", f"/dicom-web/{path}", headers={
        "Accept": f'multipart/related; type="{part_type}"'})
    message = email.message_from_bytes(f"Content-Type: {headers['Content-Type']}\r\n\r\n".encode() + body)
    assert message.is_multipart()
    return [part.get_payload(decode=True) for part in message.get_payload()]


def test_dicomweb_gives_the_bytes_it_gives_without_qelvo(tmp_path):
    """WADO-RS through Orthanc's DICOMweb plugin answers with what Orthanc makes of the stored
    file (not the uploaded bytes): the same with Qelvo's storage area as with Orthanc's own."""
    skip_without_orthanc()
    if not DICOMWEB.is_file():
        pytest.skip("Orthanc's DICOMweb plugin (orthanc-dicomweb) is not installed")
    dicomweb = {"DicomWeb": {"Enable": True, "Root": "/dicom-web/"}}
    for name in ("plain", "qelvo"):
        (tmp_path / name).mkdir()
    servers = [Server(tmp_path / "plain", qelvo=False, plugins=[DICOMWEB], **dicomweb),
               Server(tmp_path / "qelvo", plugins=[DICOMWEB], **dicomweb)]
    for server in servers:
        server.start()
    try:
        files = series(5, seed=19)
        for server in servers:
            instances = [server.upload(data) for data in files]
        servers[1].wait_until_packed(instances)  # read back from the series archive and header copies
        for data in files:
            ds = pydicom.dcmread(io.BytesIO(data))
            path = f"studies/{ds.StudyInstanceUID}/series/{ds.SeriesInstanceUID}/instances/{ds.SOPInstanceUID}"
            for route, part_type in ((path, "application/dicom"), (f"{path}/frames/1", "application/octet-stream")):
                plain, with_qelvo = (wado_parts(server, route, part_type) for server in servers)
                assert len(plain) == 1 and plain == with_qelvo, route
            assert wado_parts(servers[1], f"{path}/frames/1", "application/octet-stream") == [ds.PixelData]
    finally:
        for server in servers:
            server.stop()


# Adopting Orthanc's own storage folder, and the way back.


def migrate(*args):
    done = subprocess.run([sys.executable, "-m", "qelvo.orthanc", *map(str, args)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("compression", [False, True])
def test_adopt_then_export_serves_every_instance_byte_for_byte(tmp_path, compression):
    skip_without_orthanc()
    settings = {"StorageCompression": compression}
    plain = Server(tmp_path, qelvo=False, **settings)
    plain.start()
    files = series(6, seed=30 + compression)
    instances = dict(zip((plain.upload(data) for data in files), files))
    plain.stop()

    own = tmp_path / "orthanc"  # Orthanc's storage folder, its index included
    attachments = {path.name: path.read_bytes() for path in own.glob("*/*/*") if _orthanc_store.UUID.fullmatch(path.name)}
    assert len(attachments) >= 6  # with compression, Orthanc also keeps each file's header
    assert migrate("adopt", own, tmp_path / "qelvo").startswith(f"{len(attachments)} files taken into")
    assert migrate("adopt", own, tmp_path / "qelvo").startswith("0 files taken into"), "done already"
    with_qelvo = Server(tmp_path, **settings)  # the same index, its files now in Qelvo's folder
    with_qelvo.start()
    assert all(with_qelvo.file(i) == data for i, data in instances.items())
    with_qelvo.wait_until_packed(instances)  # the adopted series are packed too
    assert all(with_qelvo.file(i) == data for i, data in instances.items())
    with_qelvo.stop()

    back = tmp_path / "back"
    assert migrate("export", tmp_path / "qelvo", back).startswith(f"{len(attachments)} files written to")
    exported = {path.name: path.read_bytes() for path in back.glob("*/*/*")}
    assert exported.keys() >= attachments.keys() and all(exported[u] == data for u, data in attachments.items())
    plain_again = Server(tmp_path, qelvo=False, StorageDirectory=str(back), IndexDirectory=str(own), **settings)
    plain_again.start()
    try:
        assert all(plain_again.file(i) == data for i, data in instances.items())
    finally:
        plain_again.stop()


def test_adoption_killed_midway_resumes_and_loses_nothing(tmp_path):
    own, kept = tmp_path / "orthanc", {}
    for i in range(300):
        uuid = new_uuid()
        kept[uuid] = i.to_bytes(4, "little") * (i % 7 + 1)
        path = qelvo._orthanc_migrate.orthanc_path(own, uuid)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(kept[uuid])
    (own / "index").write_bytes(b"Orthanc's own index: not an attachment")
    target = tmp_path / "qelvo"
    adoption = subprocess.Popen([sys.executable, "-m", "qelvo.orthanc", "adopt", str(own), str(target)])
    deadline = time.monotonic() + 60
    while len(list((target / _orthanc_store.LANDING).glob("*/*"))) < 20:
        assert adoption.poll() is None and time.monotonic() < deadline, "adoption ended before it could be cut short"
        time.sleep(0.01)
    adoption.send_signal(signal.SIGKILL)
    adoption.wait()
    taken = int(migrate("adopt", own, target).split()[0])
    assert 0 < taken < len(kept)
    store = Store(target)
    assert sorted(store.attachments()) == sorted(kept)
    assert {uuid: store.read(uuid) for uuid in kept} == kept
    assert len(files_in(target)) == len(kept), "nothing left over"

    changed = next(iter(kept))
    qelvo._orthanc_migrate.orthanc_path(own, changed).write_bytes(b"other bytes under the same uuid")
    refused = subprocess.run([sys.executable, "-m", "qelvo.orthanc", "adopt", str(own), str(target), "-q"],
                             capture_output=True, text=True)
    assert (refused.returncode, refused.stderr) == (
        1, f"python -m qelvo.orthanc: error: {changed}: the storage folder holds other bytes than "
           f"{qelvo._orthanc_migrate.orthanc_path(own, changed)}\n")
