"""Qelvo as Orthanc's storage area, beside Orthanc's own storage and its zlib option.

    python3 bench/orthanc_bench.py [--clients 2] [--only NAME,...]
                                   (needs Orthanc, orthanc-python and ../shared/corpus)

Series: real volumes of ../shared/corpus/train written as native DICOM series with pydicom, each
slice under the header of a real file of ../shared/corpus/dicom (a CT slice's for CT, a Siemens
MR slice's for MR), a synthetic CT study of 20 series of 50 slices 256x256, and the corpus DICOM
files that Orthanc accepts, as they are (--only picks those whose names contain one of the
words given). Every
configuration gets a fresh Orthanc (a free loopback port, its index outside the storage folder,
the storage cache off) and the same uploads, POST /instances from --clients threads.

storage   bytes of everything in the storage folder once Orthanc has stopped, beside the files'
          own bytes: Orthanc's default, Orthanc with "StorageCompression" (zlib), Qelvo once every
          attachment is packed on its own (a StableAge so long that no series is packed), Qelvo
          once every series is packed into one archive (StableAge 1), and the same behind Orthanc's
          zlib option (Qelvo keeps the files inside). Then Qelvo repacked beside the native archive
          of the same files (pack_dicom of them all in this process): while Orthanc still runs,
          once the worker is idle (its database's log removed, or 20 s passed), and once stopped,
          with the bytes of Qelvo's database (its log and shared-memory index included) per
          instance, and its pages by table (sqlite's dbstat, where sqlite has it).
ingest    instances per second of the uploads; for Qelvo also until the last attachment left its
          landing file (the worker packs while the uploads go on).
adoption  a CT study of 20 series of 50 slices 256x256 uploaded to Orthanc alone, its storage
          folder taken into Qelvo's (python -m qelvo.orthanc adopt): seconds, then Orthanc with the
          plugin on the same index: every instance read back and compared, and the time until every
          series is packed.
read      GET /instances/{id}/file of single instances of the packed 300-slice series (median of
          7 spread over the series, Qelvo's cache cold for each) against restoring the whole
          series archive in this process (unpack_dicom), and the same files restored alone in this
          process (restore_entries with names).
"""

import argparse
import contextlib
import hashlib
import io
import json
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import numpy as np
import pydicom
from pydicom.uid import generate_uid

import qelvo
import qelvo.orthanc
from qelvo._orthanc_store import archive_path, key

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
import corpus  # noqa: E402  (the one corpus locator of tests and benchmarks)
from dicom_fixtures import ct_like_series  # noqa: E402
from machine import processor  # noqa: E402

CORPUS = corpus.CORPUS
PLUGIN = "/usr/share/orthanc/plugins/libOrthancPython.so"
SCRIPT = qelvo.orthanc.SCRIPT
# (name, volume, header template, stored bits, slice spacing in mm)
SERIES = [
    ("CT stent 256x128x128", "train/ct_stent_imageio.npy", "dicom/octave-dicom/CT-MONO2-16-ankle.dcm", 16, 1.0),
    ("MR T1 181x217x181", "train/mr_colin27_t1_1mm.npy", "dicom/nibabel/tests/data/0.dcm", 12, 1.0),
    ("MR T1 316x370x301", "train/mr_colin27_t1_highres.npy", "dicom/nibabel/tests/data/0.dcm", 12, 0.5),
]
LONG_SERIES = SERIES[2][0]
STUDY = "CT study 20x50 256x256"
ADOPTION = "adoption of a CT study of 1000 instances"
# Seconds the worker may take, once every series is packed, to go idle and truncate its log.
IDLE_WAIT = 20


def write_series(volume, template, bits_stored, spacing, seed):
    """One file per slice of `volume`, under the header of the real file `template`."""
    ds = pydicom.dcmread(template)
    for keyword in ("SmallestImagePixelValue", "LargestImagePixelValue", "NumberOfFrames"):
        if keyword in ds:
            delattr(ds, keyword)
    signed = volume.dtype.kind == "i"
    ds.PatientID, ds.StudyInstanceUID, ds.SeriesInstanceUID = f"BENCH{seed}", generate_uid(), generate_uid()
    ds.Rows, ds.Columns = volume.shape[1:]
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, bits_stored, bits_stored - 1, int(signed)
    ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
    files = []
    for z, image in enumerate(volume):
        ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = generate_uid()
        ds.InstanceNumber, ds.SliceLocation = z + 1, z * spacing
        ds.ImagePositionPatient = [0, 0, z * spacing]
        ds.PixelData = image.astype(np.int16 if signed else np.uint16).tobytes()
        out = io.BytesIO()
        ds.save_as(out, enforce_file_format=True)
        files.append(out.getvalue())
    return files


def corpus_files():
    folder = CORPUS / "dicom"
    return [p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file() and p.name != "MANIFEST.tsv"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def folder_bytes(folder):
    return sum(p.stat().st_size for p in Path(folder).rglob("*") if p.is_file())


class Orthanc:
    def __init__(self, root, **settings):
        self.root, self.port = Path(root), free_port()
        self.storage = self.root / "storage"
        config = {"Name": "bench", "StorageDirectory": str(self.storage), "IndexDirectory": str(self.root / "index"),
                  "HttpPort": self.port, "DicomPort": free_port(), "RemoteAccessAllowed": False,
                  "AuthenticationEnabled": False, "MaximumStorageCacheSize": 0, **settings}
        (self.root / "orthanc.json").write_text(json.dumps(config))
        self.log = open(self.root / "orthanc.log", "wb")
        self.process = subprocess.Popen(["Orthanc", str(self.root / "orthanc.json")], stdout=self.log, stderr=self.log)
        while True:
            try:
                self.get("/system")
                return
            except OSError:
                if self.process.poll() is not None:
                    raise SystemExit((self.root / "orthanc.log").read_text()[-2000:])
                time.sleep(0.1)

    def request(self, method, path, body=None):
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=body, method=method)
        with urllib.request.urlopen(request, timeout=600) as response:
            return response.read()

    def get(self, path):
        return json.loads(self.request("GET", path))

    def upload(self, files, clients):
        """Uploads the files from `clients` threads; the ids of those Orthanc accepted."""
        ids = [None] * len(files)

        def run(part):
            for i in part:
                try:
                    ids[i] = json.loads(self.request("POST", "/instances", files[i]))["ID"]
                except urllib.error.HTTPError:
                    pass  # not a file Orthanc takes

        threads = [threading.Thread(target=run, args=(range(k, len(files), clients),)) for k in range(clients)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        return ids

    def stop(self):
        self.request("POST", "/tools/shutdown")
        self.process.wait()
        self.log.close()


def qelvo_settings(root, stable_age):
    return {"Plugins": [PLUGIN], "PythonScript": str(SCRIPT), "StableAge": stable_age,
            "Qelvo": {"StorageDirectory": str(Path(root) / "storage")}}


def wait_for(storage, condition):
    """Waits until the plugin's database satisfies `condition` (an SQL query that returns 1)."""
    while True:
        # Closed at once: left to the garbage collector, it would keep the plugin from removing its log.
        with contextlib.closing(sqlite3.connect(f"file:{storage / 'qelvo.sqlite'}?mode=ro", uri=True)) as db:
            if db.execute(condition).fetchone()[0]:
                return
        time.sleep(0.1)


NOTHING_LANDING = "SELECT COUNT(*) = 0 FROM attachment WHERE archive IS NULL"
# Every series is packed once none is owed any more and nothing is left in a landing file.
ALL_PACKED = f"SELECT ({NOTHING_LANDING}) AND (SELECT COUNT(*) = 0 FROM series_owed)"


def log_bytes(storage):
    total = 0
    for path in storage.glob("qelvo.sqlite-*"):
        with contextlib.suppress(FileNotFoundError):  # removed as we looked
            total += path.stat().st_size
    return total


def database_tables(storage):
    """{table: bytes of its pages} of the plugin's database; {} where sqlite lacks dbstat."""
    with contextlib.closing(sqlite3.connect(f"file:{storage / 'qelvo.sqlite'}?mode=ro", uri=True)) as db:
        try:
            return dict(db.execute("SELECT name, SUM(pgsize) FROM dbstat GROUP BY name"))
        except sqlite3.OperationalError:
            return {}


def wait_until_idle(storage):
    """Waits until the plugin's database log and its shared-memory index are gone or empty (the
    worker went idle), at most IDLE_WAIT seconds; the seconds waited."""
    start = time.perf_counter()
    while time.perf_counter() - start < IDLE_WAIT and log_bytes(storage):
        time.sleep(0.1)
    return time.perf_counter() - start


def run(files, settings, clients, after_upload=None):
    """A fresh Orthanc with the files uploaded: (the server, upload seconds, seconds until the
    plugin's database satisfies `after_upload`, instance ids (None where refused), its folder)."""
    root = Path(tempfile.mkdtemp(prefix="orthanc-bench-"))
    orthanc = Orthanc(root, **settings(root))
    start = time.perf_counter()
    ids = orthanc.upload(files, clients)
    uploaded = time.perf_counter() - start
    settled = uploaded
    if after_upload:
        time.sleep(1)  # the change callbacks come a little after the uploads
        wait_for(orthanc.storage, after_upload)
        settled = time.perf_counter() - start
    return orthanc, uploaded, settled, ids, root


def measure_storage(series, clients):
    configurations = [
        ("Orthanc", lambda root: {}, None),
        ("Orthanc zlib", lambda root: {"StorageCompression": True}, None),
        ("Qelvo per instance", lambda root: qelvo_settings(root, 3600), NOTHING_LANDING),
        ("Qelvo repacked", lambda root: qelvo_settings(root, 1), ALL_PACKED),
        ("Qelvo zlib repacked", lambda root: {**qelvo_settings(root, 1), "StorageCompression": True}, ALL_PACKED),
    ]
    print(f"storage folder, {processor()} (MB, and x the files' bytes)")
    print(f"{'series':24} {'files':>6} {'input MB':>9}" + "".join(f" {c:>20}" for c, _, _ in configurations))
    rates, kept, native = {}, {}, []
    for name, files in series.items():
        sizes = []
        for configuration, settings, after in configurations:
            orthanc, uploaded, settled, ids, root = run(files, settings, clients, after)
            accepted = [i for i in ids if i]
            rates.setdefault(configuration, [0, 0.0, 0.0])
            rates[configuration][0] += len(accepted)
            rates[configuration][1] += uploaded
            rates[configuration][2] += settled
            if configuration == "Qelvo repacked":
                idle = wait_until_idle(orthanc.storage)
                running = folder_bytes(orthanc.storage)
                database = sum(p.stat().st_size for p in orthanc.storage.glob("qelvo.sqlite*"))
                tables = database_tables(orthanc.storage)
                if name == LONG_SERIES:
                    kept["latency"] = read_latency(orthanc, files, ids)
            orthanc.stop()
            sizes.append(folder_bytes(orthanc.storage))
            shutil.rmtree(root)
        kept_files = {}
        for data, instance in zip(files, ids):
            if instance:
                kept_files.setdefault(instance, data)  # Orthanc keeps the first of equal instances
        total = sum(map(len, kept_files.values()))
        archive = len(qelvo.pack_dicom(list(kept_files.items()))[0])
        native.append((name, archive, running, idle, sizes[-1], database / len(kept_files), tables))
        print(f"{name:24} {len(kept_files):6} {total / 1e6:9.2f}" +
              "".join(f" {s / 1e6:9.2f} MB {s / total:6.3f}x" for s in sizes))
    print("\nQelvo repacked beside the native archive of the same files (target at most 1.05x):")
    print(f"{'series':24} {'native MB':>10} {'idle, running':>22} {'stopped':>20} {'database per file':>18}")
    for name, archive, running, idle, stopped, per_file, _ in native:
        print(f"{name:24} {archive / 1e6:10.3f} {running / 1e6:9.3f} MB {running / archive:6.3f}x "
              f"{stopped / 1e6:9.3f} MB {stopped / archive:6.3f}x {per_file:16.0f} B   (idle after {idle:.1f} s)")
    for name, *_, tables in native:
        if tables:
            print(f"  database of {name}: " + ", ".join(f"{table} {size} B" for table, size in tables.items()))
    print(f"\ningest, {clients} clients (POST /instances), every series above (Qelvo per instance: StableAge 3600, "
          f"packing waits for the uploads to pause; repacked: StableAge 1, packing waits at most 1 s):")
    for configuration, (count, uploaded, settled) in rates.items():
        extra = f"; every attachment packed after {settled:.1f} s ({count / settled:.1f}/s)" if settled != uploaded else ""
        print(f"  {configuration:20} {count} instances in {uploaded:.1f} s: {count / uploaded:7.1f}/s{extra}")
    base = rates["Orthanc"][0] / rates["Orthanc"][1]
    for configuration in ("Qelvo per instance", "Qelvo repacked", "Qelvo zlib repacked"):
        count, uploaded, _ = rates[configuration]
        print(f"  {configuration} / Orthanc: {count / uploaded / base:.2f} (target at least 0.5)")
    if "latency" in kept:
        print(kept["latency"])


def measure_adoption(files, clients):
    """Orthanc's own storage folder of the study taken into Qelvo's (python -m qelvo.orthanc
    adopt), then Orthanc started on the same index with the plugin."""
    root = Path(tempfile.mkdtemp(prefix="orthanc-bench-"))
    orthanc = Orthanc(root)
    ids = orthanc.upload(files, clients)
    orthanc.stop()
    start = time.perf_counter()
    subprocess.run([sys.executable, "-m", "qelvo.orthanc", "adopt", "-q", str(root / "storage"), str(root / "qelvo")],
                   check=True, capture_output=True)
    adopted = time.perf_counter() - start
    settings = {**qelvo_settings(root, 1), "Qelvo": {"StorageDirectory": str(root / "qelvo")}}
    (root / "orthanc.log").rename(root / "orthanc-plain.log")
    orthanc = Orthanc(root, **settings)
    start = time.perf_counter()
    same = sum(orthanc.request("GET", f"/instances/{i}/file") == data for i, data in zip(ids, files))
    served = time.perf_counter() - start
    wait_for(root / "qelvo", ALL_PACKED)
    packed = time.perf_counter() - start
    orthanc.stop()
    total = sum(map(len, files))
    print(f"\n{ADOPTION}, {processor()}: {len(files)} instances ({total / 1e6:.1f} MB) taken in {adopted:.1f} s "
          f"({len(files) / adopted:.0f}/s); with the plugin on the same index, {same} of {len(files)} served byte for "
          f"byte in {served:.1f} s; every series packed {packed:.1f} s after the start, the folder then "
          f"{folder_bytes(root / 'qelvo') / 1e6:.1f} MB")
    shutil.rmtree(root)


def read_latency(orthanc, files, ids):
    """Single instances of the packed long series, spread over it (their tiles cost what their
    content costs: more in the middle of a head than at its ends), through REST and restored in
    this process, against decoding the whole series."""
    digests = {hashlib.sha256(f).digest() for f in files}
    picks = [ids[i] for i in range(5, len(ids), len(ids) // 7)]
    by_rest = []
    for instance in picks:
        start = time.perf_counter()
        data = orthanc.request("GET", f"/instances/{instance}/file")
        by_rest.append(time.perf_counter() - start)
        assert hashlib.sha256(data).digest() in digests
    uuids = [orthanc.get(f"/instances/{instance}/attachments/dicom/info")["Uuid"] for instance in picks]
    # Closed at once: left to the garbage collector, it would keep the plugin from removing its log.
    with contextlib.closing(sqlite3.connect(f"file:{orthanc.storage / 'qelvo.sqlite'}?mode=ro", uri=True)) as db:
        (number,) = db.execute("SELECT archive FROM attachment WHERE uuid = ?", (key(uuids[0]),)).fetchone()
    archive = (orthanc.storage / archive_path(number)).read_bytes()
    start = time.perf_counter()
    whole = qelvo.unpack_dicom(archive)
    every = time.perf_counter() - start
    assert {hashlib.sha256(data).digest() for _, data in whole} == digests
    in_process = []
    for uuid in uuids:
        start = time.perf_counter()
        qelvo.restore_entries(archive, names=[uuid])
        in_process.append(time.perf_counter() - start)
    one, alone = statistics.median(by_rest), statistics.median(in_process)
    return (f"\nread, {LONG_SERIES} packed ({len(whole)} files, archive {len(archive) / 1e6:.1f} MB), {len(picks)} "
            f"instances spread over it: one by REST {one * 1000:.0f} ms (median; {min(by_rest) * 1000:.0f} to "
            f"{max(by_rest) * 1000:.0f}), restored alone in process {alone * 1000:.0f} ms (median; "
            f"{min(in_process) * 1000:.0f} to {max(in_process) * 1000:.0f}); the whole series decoded "
            f"{every * 1000:.0f} ms; ratio {one / every:.3f} by REST, {alone / every:.3f} in process (target at most 0.2)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--clients", type=int, default=2)
    parser.add_argument("--only", default="", help="comma-separated words: the series whose names contain one")
    args = parser.parse_args()
    wanted = [word for word in args.only.split(",") if word]

    def picked(name):
        return not wanted or any(word in name for word in wanted)

    if not shutil.which("Orthanc") or not Path(PLUGIN).is_file() or not CORPUS.is_dir():
        raise SystemExit("needs Orthanc, orthanc-python and ../shared/corpus")
    series = {}
    for seed, (name, volume, template, bits, spacing) in enumerate(SERIES):
        if picked(name):
            series[name] = write_series(np.load(CORPUS / volume), CORPUS / template, bits, spacing, seed)
    if picked(STUDY):
        series[STUDY] = [data for _, data in ct_like_series(1000, series_count=20, size=256)]
    if picked("corpus DICOM files"):
        series["corpus DICOM files"] = corpus_files()
    if series:
        measure_storage(series, args.clients)
    if picked(ADOPTION):
        measure_adoption([data for _, data in ct_like_series(1000, series_count=20, size=256, seed=1)], args.clients)


if __name__ == "__main__":
    main()
