"""The storage folder behind qelvo.orthanc: every attachment Orthanc stores, kept byte for byte.

An attachment arrives as a landing file (its bytes as they are, written and synced before `create`
returns, so that ingest costs one write); a worker later packs it into a Qelvo archive of its own,
and packs the DICOM files of a stable series together into one archive, so that their slices are
coded as one volume. An archive names each attachment by its uuid. Orthanc's copy of a DICOM
file's header (its bytes before the pixel data) packed with that file is no entry of its own: the
archive's metadata holds those bytes already, and the row keeps which entry they lead, how many
bytes of its header they leave out and a digest (checked on every read). The folder holds:

    qelvo.sqlite        where each attachment lives (sqlite in WAL mode, synced on every commit;
                        its log is removed whenever the worker goes idle); uuids are kept as
                        16 bytes and archives by number, one row an attachment and no other
                        index: about 80 bytes an instance (its file and header copy)
    landing/ab/UUID     attachments not packed yet
    archives/ab/N.qvd   archives (N a number in hexadecimal, ab its low byte), one attachment
                        or many
    scratch/            files restored for a pack in progress
    zlib-canary         once an attachment is kept unwrapped from Orthanc's compressed form:
                        the zlib that compressed it again exactly (see ZLIB_CANARY)

Crash safety: a file is written to a temporary name, synced, given its name (never over another)
and its folder synced before any row names it; a row moves to a new archive in one transaction, after the archive is synced and
proved by restoring it; old files are removed only after that commit. Whatever a crash leaves
behind is a file no row names, and opening the folder removes such files.
"""

import collections
import contextlib
import hashlib
import os
import re
import shutil
import sqlite3
import struct
import threading
import uuid as uuids
import zlib
from pathlib import Path

import qelvo
from qelvo._durable import fsync_folder, write_new

LANDING = "landing"
ARCHIVES = "archives"
SCRATCH = "scratch"
DATABASE = "qelvo.sqlite"
# Files are spread over 256 subfolders named by two hexadecimal digits, made once.
SUBFOLDERS = [f"{i:02x}" for i in range(256)]
# Orthanc's attachment uuids; anything else is refused before it becomes a file name.
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")

# Files read from archives are restored a group at a time, as many as the packer puts in one tile
# (its slab), and kept in a cache of this many bytes: reading a packed series file by file then
# decodes each tile about once instead of once per file in it.
GROUP = 32
CACHE_BYTES = 128 * 2**20

# The zstd level of quick packs: it compresses a Siemens MR header of 95 kB in a tenth of the
# time of the default level, 7 % larger.
QUICK_ZSTD_LEVEL = 9

# attachment: uuid (16 bytes); archive (its number; NULL while in its landing file); flags
# (UNINDEXED, WRAPPED); for a header copy packed with its file, lead (the index of that file's
# entry in the archive), trim (how many bytes of the entry's header the copy leaves out: the
# Pixel Data element's own tag and length) and digest (DIGEST_BYTES of its SHA-256).
# archive: id (its number); live (the attachments kept in it, header copies included); dead (its
# entries whose attachment was removed or moved out: bytes that compacting it gives back).
# Nothing indexes attachment.archive (an index would cost as much as the rows): the counters
# answer what removals and packs ask, and only compacting an archive scans the rows for its own.
SCHEMA = """
CREATE TABLE IF NOT EXISTS attachment (uuid BLOB PRIMARY KEY, archive INTEGER, flags INTEGER NOT NULL,
                                       lead INTEGER, trim INTEGER, digest BLOB) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS archive (id INTEGER PRIMARY KEY, live INTEGER NOT NULL, dead INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS series_owed (id TEXT PRIMARY KEY, generation INTEGER NOT NULL) WITHOUT ROWID;
"""
# flags: a DICOM file or header copy not yet known to be named by Orthanc's index (those of a
# series packed since are).
UNINDEXED = 1
# flags: kept as the attachment inside Orthanc's compressed form, compressed again on each read.
WRAPPED = 2
# The note in series_owed that stands for every series Orthanc holds.
EVERY_SERIES = "*"
# A header copy's digest: the leading bytes of its SHA-256, enough to tell damage from the copy.
DIGEST_BYTES = 8
# Orthanc's "StorageCompression" hands over each attachment as its size (8 bytes, little endian)
# and a zlib stream of it at this level.
ORTHANC_ZLIB_LEVEL = 6
ZLIB_SIZE = struct.Struct("<Q")
# An attachment kept unwrapped is given back by compressing it again, which is exact only as long
# as zlib compresses as it did when the attachment was unwrapped. The file ZLIB_CANARY records
# how the zlib of the first unwrapping compressed CANARY_INPUT (its version and the SHA-256 of the
# stream); a zlib that compresses it otherwise unwraps nothing, and attachments kept unwrapped are
# refused rather than given back as other bytes.
ZLIB_CANARY = "zlib-canary"
CANARY_INPUT = b"".join(hashlib.sha256(bytes([i])).digest() * (i % 5 + 1) + bytes(range(i)) for i in range(256))

# Small pages: the database of a small series takes a few kB, not tens.
PAGE_BYTES = 1024
# Rows go in at random places of the B-tree (uuids are random), and its pages split as they fill,
# which leaves a share of each page empty. The database is rebuilt (VACUUM: its pages full) when
# the worker goes idle once it has grown, or gathered free pages, by this share since it was last
# rebuilt (or opened): the rebuilds of a growing database write about nine times its size in all.
REBUILD_SHARE = 1 / 8
# While busy, the write-ahead log is checkpointed every WAL_PAGES pages and cut back to
# WAL_BYTES after each checkpoint (sqlite's default lets it grow to 4 MB and stay there).
WAL_PAGES = 1024
WAL_BYTES = 2**20


def unwrap(data):
    """The attachment inside Orthanc's compressed form `data`, when compressing it again gives
    `data` byte for byte; else None."""
    if len(data) < ZLIB_SIZE.size:
        return None
    try:
        contents = zlib.decompress(data[ZLIB_SIZE.size:])
    except zlib.error:
        return None
    return contents if wrap(contents) == data else None


def wrap(contents):
    """Orthanc's compressed form of `contents`."""
    return ZLIB_SIZE.pack(len(contents)) + deflate(contents)


def deflate(contents):
    return zlib.compress(contents, ORTHANC_ZLIB_LEVEL)


def zlib_canary():
    """How the running zlib compresses CANARY_INPUT: (its version, the stream's SHA-256)."""
    return zlib.ZLIB_RUNTIME_VERSION, hashlib.sha256(deflate(CANARY_INPUT)).hexdigest()


def key(uuid):
    """An attachment uuid as the database keeps it."""
    return uuids.UUID(uuid).bytes


def uuid_of(kept):
    """The attachment uuid of a database key."""
    return str(uuids.UUID(bytes=kept))


def archive_path(number):
    """Where archive `number` lies, relative to the folder."""
    return f"{ARCHIVES}/{number & 0xFF:02x}/{number:x}.qvd"


def landing_path(uuid):
    return f"{LANDING}/{uuid[:2]}/{uuid}"


def location(number, uuid):
    """Where an attachment lies: archive `number`, or its landing file when None."""
    return landing_path(uuid) if number is None else archive_path(number)


def _number(path):
    return int(Path(path).stem, 16)


def _number_of(place):
    """The archive number of a location, None for a landing file."""
    return None if place.startswith(LANDING) else _number(place)


def digest(contents):
    return hashlib.sha256(contents).digest()[:DIGEST_BYTES]


def _leads(path, other):
    """Whether the file at `path` holds the leading bytes of the one at `other`."""
    contents = path.read_bytes()
    with open(other, "rb") as file:
        return file.read(len(contents)) == contents


def restore(path, names, keep, *, strict):
    """Restores the named entries (None: all) of the archive file at `path`, decoding only the
    tiles they need, and calls keep(name, contents) for each as soon as it is proved by its
    SHA-256; returns {name: reason} of those that cannot be restored."""
    failed = {}

    def sink(name, contents, error):
        if error is None:
            keep(name, contents)
        else:
            failed[name] = error

    with qelvo.open_archive(path) as archive:
        archive.restore(names, keep_going=not strict, sink=sink)
    return failed


def restore_all(path, names, keep):
    """restore(), strictly: RuntimeError for any damage."""
    try:
        restore(path, names, keep, strict=True)
    except qelvo.ArchiveError as error:
        raise RuntimeError(f"{path}: {error}") from None


class Cache:
    """Restored files by uuid, the least recently used dropped beyond `capacity` bytes."""

    def __init__(self, capacity):
        self.capacity, self._size = capacity, 0
        self._files = collections.OrderedDict()
        self._lock = threading.Lock()

    def get(self, uuid):
        with self._lock:
            contents = self._files.get(uuid)
            if contents is not None:
                self._files.move_to_end(uuid)
            return contents

    def put(self, uuid, contents):
        with self._lock:
            self._size += len(contents) - len(self._files.pop(uuid, b""))
            self._files[uuid] = contents
            while self._size > self.capacity:
                self._size -= len(self._files.popitem(last=False)[1])

    def drop(self, uuid):
        with self._lock:
            self._size -= len(self._files.pop(uuid, b""))


class Store:
    """The storage folder. Methods may be called from any thread; `pack` from one at a time."""

    def __init__(self, folder):
        self.folder = Path(folder)
        for parent in (LANDING, ARCHIVES):
            for sub in SUBFOLDERS:
                (self.folder / parent / sub).mkdir(parents=True, exist_ok=True)
            fsync_folder(self.folder / parent)
        fsync_folder(self.folder)
        self._lock = threading.Lock()
        self._logged = False  # whether the database is in WAL mode
        self._cache = Cache(CACHE_BYTES)
        self._canary_lock = threading.Lock()
        self._canary = self._recorded_canary()
        self.zlib_changed = self._zlib_change()
        self._db = sqlite3.connect(self.folder / DATABASE, isolation_level=None, check_same_thread=False)
        self._db.execute(f"PRAGMA page_size = {PAGE_BYTES}")  # for a new database only
        self._write_ahead()
        self._db.execute("PRAGMA synchronous = FULL")
        self._db.execute(f"PRAGMA wal_autocheckpoint = {WAL_PAGES}")
        self._db.execute(f"PRAGMA journal_size_limit = {WAL_BYTES}")
        columns = {column for _, column, *_ in self._db.execute("PRAGMA table_info(attachment)")}
        if columns and "flags" not in columns:
            self._db.close()
            raise RuntimeError(f"{self.folder}: the database of an earlier, unreleased layout of this folder; "
                               "start from an empty folder")
        self._db.executescript(SCHEMA)
        self._rebuilt_pages = self._pages()[0]
        self._remove_leftovers()

    def _write_ahead(self):
        """Commits through a write-ahead log: one sync each. (While another process reads, the
        switch may be refused: commits then go through a rollback journal, as safely.)"""
        with contextlib.suppress(sqlite3.OperationalError):
            self._logged = self._db.execute("PRAGMA journal_mode = WAL").fetchone()[0] == "wal"

    def close(self):
        with self._lock:
            self._checkpoint()
            self._db.close()

    def checkpoint(self):
        """Rebuilds the database when it has grown or gathered free pages enough since it was
        last rebuilt, and moves the write-ahead log into it; the log and its shared-memory index
        are then removed (the next write brings them back), or, while another process reads the
        database, the log truncated to nothing. True when they are removed."""
        with self._lock:
            return self._checkpoint()

    def _checkpoint(self):
        pages, free = self._pages()
        if pages > self._rebuilt_pages * (1 + REBUILD_SHARE) or free > pages * REBUILD_SHARE:
            with contextlib.suppress(sqlite3.OperationalError):  # busy: tried again when next idle
                self._db.execute("VACUUM")
                self._rebuilt_pages = self._pages()[0]
        try:
            self._logged = self._db.execute("PRAGMA journal_mode = DELETE").fetchone()[0] == "wal"
        except sqlite3.OperationalError:  # busy: another process reads
            self._db.execute("PRAGMA wal_checkpoint(TRUNCATE)")  # leaves no log behind, even beside readers
        return not self._logged

    def _pages(self):
        """(pages of the database, free pages among them)."""
        return (self._db.execute("PRAGMA page_count").fetchone()[0],
                self._db.execute("PRAGMA freelist_count").fetchone()[0])

    @contextlib.contextmanager
    def _transaction(self):
        with self._lock:
            if not self._logged:
                self._write_ahead()
            self._db.execute("BEGIN IMMEDIATE")
            try:
                yield self._db
            except BaseException:
                self._db.execute("ROLLBACK")
                raise
            self._db.execute("COMMIT")

    def _query(self, sql, parameters=()):
        with self._lock:
            return self._db.execute(sql, parameters).fetchall()

    # Orthanc's three calls.

    def create(self, uuid, data, *, compressed=False, of_instance=False):
        """Keeps `data` under `uuid`; returns once it is on disk and mapped. `compressed`: Orthanc
        compresses what it stores, and the attachment inside is kept instead where compressing
        it again is proved to give `data` (so that a DICOM file is packed as one), unless zlib
        has changed since an attachment was first kept so. `of_instance`: a DICOM file or the
        copy of its header, which `unindexed` lists until `indexed` is told Orthanc's index
        names it."""
        if not UUID.fullmatch(uuid):
            raise ValueError(f"not an attachment uuid: {uuid!r}")
        path = self.folder / landing_path(uuid)
        contents = unwrap(data) if compressed and not self.zlib_changed else None
        if contents is not None:
            self._record_canary()
        write_new(path, data if contents is None else contents)
        flags = (UNINDEXED if of_instance else 0) | (0 if contents is None else WRAPPED)
        try:
            with self._transaction() as db:
                db.execute("INSERT INTO attachment (uuid, flags) VALUES (?, ?)", (key(uuid), flags))
        except BaseException:
            path.unlink(missing_ok=True)
            raise

    def read(self, uuid):
        """The bytes kept under `uuid`, as Orthanc gave them."""
        contents, wrapped = self._contents(uuid)
        if not wrapped:
            return contents
        if self.zlib_changed:
            raise RuntimeError(f"attachment {uuid}: kept as the file inside Orthanc's compressed form, which is "
                               f"made again on each read, but {self.zlib_changed}")
        return wrap(contents)

    def contents(self, uuid):
        """The attachment kept under `uuid`: as Orthanc gave it, or the one inside its
        compressed form."""
        return self._contents(uuid)[0]

    def _contents(self, uuid):
        """(the attachment, whether it is kept unwrapped). A pack that moves it meanwhile
        removes the file it was read from only after the move is committed (and a number
        given up may then be taken by a new archive), so a file that is gone or does not hold
        it means: look again."""
        row = self._row(uuid)
        while True:
            try:
                return self._read_at(uuid, row[0], row[2]), bool(row[1] & WRAPPED)
            except (FileNotFoundError, RuntimeError):
                moved = self._row(uuid)
                if moved[0] == row[0]:  # the same place
                    raise
                row = moved

    def remove(self, uuid):
        """Forgets `uuid` at once. Returns the archive that still holds its bytes among other
        attachments (they come back when the archive is compacted), else None."""
        with self._transaction() as db:
            row = db.execute("SELECT archive, lead FROM attachment WHERE uuid = ?", (key(uuid),)).fetchone()
            if row is None:
                raise KeyError(f"no attachment {uuid}")
            number, lead = row
            db.execute("DELETE FROM attachment WHERE uuid = ?", (key(uuid),))
            emptied = number is None or self._release(db, number, 1, int(lead is None))
        self._cache.drop(uuid)
        if emptied:
            (self.folder / location(number, uuid)).unlink(missing_ok=True)  # a pack may have emptied it meanwhile
        return None if emptied or lead is not None else archive_path(number)

    # What the worker reads and does.

    def location(self, uuid):
        """Where the attachment lies, relative to the folder."""
        with self._lock:
            return location(self._number_in(self._db, uuid), uuid)

    def _row(self, uuid):
        """(location, flags, and for a header copy packed with its file (lead, trim, digest),
        else None)."""
        rows = self._query("SELECT archive, flags, lead, trim, digest FROM attachment WHERE uuid = ?", (key(uuid),))
        if not rows:
            raise KeyError(f"no attachment {uuid}")
        number, flags, *copy = rows[0]
        return location(number, uuid), flags, None if copy[0] is None else tuple(copy)

    def landing(self):
        """Uuids still in landing files."""
        return [uuid_of(kept) for (kept,) in self._query("SELECT uuid FROM attachment WHERE archive IS NULL")]

    def unindexed(self):
        """Uuids of the DICOM files and header copies not yet known to be named by Orthanc's
        index (those of a series packed since are)."""
        return [uuid_of(kept) for (kept,) in self._query(f"SELECT uuid FROM attachment WHERE flags & {UNINDEXED}")]

    def indexed(self, uuids_named):
        """Notes that Orthanc's index names these attachments."""
        with self._transaction() as db:
            db.executemany(f"UPDATE attachment SET flags = flags & ~{UNINDEXED} WHERE uuid = ? AND flags & {UNINDEXED}",
                           [(key(uuid),) for uuid in uuids_named])

    def in_landing(self, uuid):
        return self._query("SELECT archive IS NULL FROM attachment WHERE uuid = ?", (key(uuid),)) == [(1,)]

    def with_dead_entries(self):
        """Archives holding the bytes of removed attachments."""
        return [archive_path(number) for (number,) in self._query("SELECT id FROM archive WHERE dead > 0")]

    def live_entries(self, path):
        """The uuids of the attachments in the archive at `path` (a scan of every row)."""
        return [uuid_of(kept) for (kept,) in self._query("SELECT uuid FROM attachment WHERE archive = ?",
                                                          (_number(path),))]

    def owe_series(self, series, generation):
        """Notes that the series has files to pack together, until `paid_series` with the same
        generation (a note made again meanwhile, with a later generation, stays)."""
        with self._transaction() as db:
            db.execute("INSERT OR REPLACE INTO series_owed VALUES (?, ?)", (series, generation))

    def owe_every_series(self):
        """Notes that every series Orthanc holds is to be packed (its files came in without
        Orthanc's news of them)."""
        self.owe_series(EVERY_SERIES, 0)

    def attachments(self):
        """The uuids of every attachment kept."""
        return [uuid_of(kept) for (kept,) in self._query("SELECT uuid FROM attachment")]

    def owed_series(self):
        """{series: generation} of the series owed."""
        return dict(self._query("SELECT id, generation FROM series_owed"))

    def paid_series(self, series, generation):
        with self._transaction() as db:
            db.execute("DELETE FROM series_owed WHERE id = ? AND generation = ?", (series, generation))

    def size(self):
        """Bytes of every file in the folder, the database and its log included."""
        total = 0
        for entry in _files_below(self.folder):
            with contextlib.suppress(FileNotFoundError):  # the database's log, removed as we looked
                total += entry.stat().st_size
        return total

    def pack(self, uuids_to_pack, *, quick=False, headers=None):
        """Packs the attachments given (those still kept) into one new archive and moves them
        there; returns the new archive when some of them were removed meanwhile (it then holds
        dead entries), else None. Nothing is done when they already fill one archive alone.
        `headers` {uuid: uuid of a DICOM file}: attachments that may be copies of the leading
        bytes of a DICOM file packed with them (Orthanc's copy of its header), kept as such where
        the new archive is proved to hold those bytes; header copies kept so already stay so
        when their file is packed with them. `quick` compresses what is not pixel data at
        QUICK_ZSTD_LEVEL instead of the default."""
        sources = self._sources(uuids_to_pack)
        if not sources or self._packed_alone(sources):
            return None
        kept_copies = self._header_rows(sources)
        copies = {uuid: of for uuid, (of, *_) in kept_copies.items() if of in sources}
        copies.update((uuid, of) for uuid, of in (headers or {}).items() if uuid in sources and of in sources)
        scratch = self.folder / SCRATCH / uuids.uuid4().hex
        scratch.mkdir(parents=True)
        try:
            target = archive_path(self._new_archive())
            gathered = self._gather(sources, kept_copies, scratch)
            copies = {uuid: of for uuid, of in copies.items()
                      if uuid in gathered and of in gathered and of not in copies and _leads(scratch / uuid, scratch / of)}
            names = [name for name in gathered if name not in copies]
            levels = {"zstd_level": QUICK_ZSTD_LEVEL} if quick else {}
            qelvo.pack_dicom_files([(name, scratch / name) for name in names], self.folder / target, **levels)
            fsync_folder((self.folder / target).parent)
            self._prove(target, names)
            led = self._header_copies(target, copies, scratch)
            return self._switch(target, {name: sources[name] for name in names},
                                {uuid: (sources[uuid], row) for uuid, row in led.items()})
        finally:
            shutil.rmtree(scratch)

    # Helpers.

    def _recorded_canary(self):
        """(zlib version, SHA-256) recorded in ZLIB_CANARY, None before anything was unwrapped."""
        try:
            return tuple((self.folder / ZLIB_CANARY).read_text().split())
        except FileNotFoundError:
            return None

    def _zlib_change(self):
        """Why attachments kept unwrapped cannot be given back (the running zlib compresses
        otherwise than the one that unwrapped them), else None."""
        if self._canary is None or self._canary[1] == zlib_canary()[1]:
            return None
        return (f"this zlib ({zlib.ZLIB_RUNTIME_VERSION}) compresses otherwise than the one attachments were "
                f"kept unwrapped with (zlib {self._canary[0]}, recorded in {self.folder / ZLIB_CANARY}): "
                "run with that zlib to read them")

    def _record_canary(self):
        """Records the running zlib's canary before the first attachment is kept unwrapped."""
        with self._canary_lock:
            if self._canary is None:
                canary = zlib_canary()
                write_new(self.folder / ZLIB_CANARY, f"{' '.join(canary)}\n".encode())
                self._canary = canary

    @staticmethod
    def _number_in(db, uuid):
        """The number of the archive holding the attachment, None for its landing file."""
        row = db.execute("SELECT archive FROM attachment WHERE uuid = ?", (key(uuid),)).fetchone()
        if row is None:
            raise KeyError(f"no attachment {uuid}")
        return row[0]

    def _read_at(self, uuid, place, copy=None):
        if place.startswith(LANDING):
            return (self.folder / place).read_bytes()
        cached = self._cache.get(uuid)
        if cached is not None:
            return cached
        if copy is None:
            return self._read_group(self.folder / place, uuid)
        contents = self._read_headers(self.folder / place, {uuid: copy})[uuid]
        self._cache.put(uuid, contents)
        return contents

    @staticmethod
    def _read_headers(path, copies):
        """{uuid: header copy} of the `copies` {uuid: (lead, trim, digest)} kept in the archive at
        `path`: the header of its entry number `lead` (its bytes before the pixel data, from the
        archive's metadata: no pixel decoded) without its last `trim` bytes, proved by their
        digest. The archive is opened and its metadata read once for them all."""
        with qelvo.open_archive(path) as archive:
            names = archive.names
            beyond = [lead for lead, _, _ in copies.values() if lead >= len(names)]
            if beyond:  # the number was given up and taken by a smaller archive meanwhile
                raise RuntimeError(f"{path}: no entry {beyond[0]}")
            leading = {name: header for name, header, _ in
                       archive.headers(sorted({names[lead] for lead, _, _ in copies.values()}))}
        found = {}
        for uuid, (lead, trim, kept_digest) in copies.items():
            header = leading[names[lead]]
            contents = header[:len(header) - trim]
            if digest(contents) != kept_digest:
                raise RuntimeError(f"{path}: the leading {len(contents)} bytes of {names[lead]} are not the header "
                                   "copy kept")
            found[uuid] = contents
        return found

    def _read_group(self, path, uuid):
        """Restores the file and those around it in the archive's table (about the files of its
        tile, for a series packed in slice order) and keeps them in the cache."""
        with qelvo.open_archive(path) as archive:
            names = [entry["name"] for entry in archive.entries(keep_going=True)]
        start = names.index(uuid) // GROUP * GROUP if uuid in names else None
        restored = {}
        failed = restore(path, [uuid] if start is None else names[start:start + GROUP], restored.__setitem__,
                         strict=False)
        if uuid not in restored:
            raise RuntimeError(f"{path}: {uuid}: {failed.get(uuid, 'not in the archive')}")
        for name, contents in restored.items():
            self._cache.put(name, contents)
        return restored[uuid]

    @staticmethod
    def _release(db, number, attachments, entries):
        """Counts `attachments` out of archive `number`, `entries` of its entries dead with them,
        and drops its row when none is left there; True if so."""
        db.execute("UPDATE archive SET live = live - ?, dead = dead + ? WHERE id = ?", (attachments, entries, number))
        if db.execute("SELECT live FROM archive WHERE id = ?", (number,)).fetchone()[0] > 0:
            return False
        db.execute("DELETE FROM archive WHERE id = ?", (number,))
        return True

    def _header_rows(self, uuids_wanted):
        """{uuid: (uuid of the entry it leads, lead, trim, digest)} of the header copies among
        `uuids_wanted` (those of an archive emptied meanwhile left out)."""
        with self._lock:
            rows = [(u, self._db.execute("SELECT archive, lead, trim, digest FROM attachment "
                                         "WHERE uuid = ? AND lead IS NOT NULL", (key(u),)).fetchone())
                    for u in uuids_wanted]
        names, found = {}, {}
        for uuid, row in rows:
            if row is None:
                continue
            number, *copy = row
            if number not in names:
                with contextlib.suppress(FileNotFoundError):
                    with qelvo.open_archive(self.folder / archive_path(number)) as archive:
                        names[number] = archive.names
            if number in names:
                found[uuid] = (names[number][copy[0]], *copy)
        return found

    def _sources(self, wanted):
        """{uuid: where it lies} of those of the `wanted` attachments still kept."""
        with self._lock:
            rows = [(u, self._db.execute("SELECT archive FROM attachment WHERE uuid = ?", (key(u),)).fetchone())
                    for u in wanted]
        return {uuid: location(row[0], uuid) for uuid, row in rows if row is not None}

    def _packed_alone(self, sources):
        places = set(sources.values())
        if len(places) != 1:
            return False
        (place,) = places
        if place.startswith(LANDING):
            return False
        return self._query("SELECT live, dead FROM archive WHERE id = ?", (_number(place),)) == [(len(sources), 0)]

    def _new_archive(self):
        """A number no archive has, nor any file left over: the smallest above them all (the
        numbers stay short)."""
        (number,) = self._query("SELECT COALESCE(MAX(id), 0) + 1 FROM archive")[0]
        while (self.folder / archive_path(number)).exists():
            number += 1
        return number

    def _gather(self, sources, copies, scratch):
        """Puts the bytes of each source into scratch/UUID (a landing file by a hard link, so a
        concurrent remove cannot take it away; a header copy from its archive's metadata, by
        its row in `copies`); returns the uuids gathered, in the order given. An attachment
        removed meanwhile is left out."""
        by_archive, copies_by_archive = {}, {}
        gathered = set()
        for uuid, place in sources.items():
            if uuid in copies:
                copies_by_archive.setdefault(place, {})[uuid] = copies[uuid][1:]
            elif place.startswith(LANDING):
                with contextlib.suppress(FileNotFoundError):
                    os.link(self.folder / place, scratch / uuid)
                    gathered.add(uuid)
            else:
                by_archive.setdefault(place, []).append(uuid)

        def keep(name, contents):
            (scratch / name).write_bytes(contents)
            gathered.add(name)

        for place, kept_copies in copies_by_archive.items():
            with contextlib.suppress(FileNotFoundError):  # its archive was emptied meanwhile
                for uuid, contents in self._read_headers(self.folder / place, kept_copies).items():
                    keep(uuid, contents)
        for place, names in by_archive.items():
            with contextlib.suppress(FileNotFoundError):  # every attachment it held was removed meanwhile
                restore_all(self.folder / place, names, keep)
        return [uuid for uuid in sources if uuid in gathered]

    def _prove(self, target, names):
        """Restores the new archive whole: each file is proved by the SHA-256 taken of its
        source when it was packed, before any source is given up."""
        proved = []
        restore_all(self.folder / target, None, lambda name, _: proved.append(name))
        if sorted(proved) != sorted(names):
            raise RuntimeError(f"{target}: holds {sorted(proved)}, not {sorted(names)}")

    def _header_copies(self, target, copies, scratch):
        """{uuid: (lead, trim, digest)} of the `copies` {uuid: entry} whose bytes the new
        archive's metadata holds as the leading bytes of that entry's header (the others are
        left where they are)."""
        if not copies:
            return {}
        with qelvo.open_archive(self.folder / target) as archive:
            index = {entry["name"]: entry["index"] for entry in archive.entries()}
            leading = {name: header for name, header, _ in archive.headers(sorted(set(copies.values())))}
        led = {}
        for uuid, of in copies.items():
            contents = (scratch / uuid).read_bytes()
            if leading[of].startswith(contents):
                led[uuid] = (index[of], len(leading[of]) - len(contents), digest(contents))
        return led

    def _switch(self, target, sources, copies):
        """Moves the attachments still at their sources to `target`, in one transaction (the
        header copies {uuid: (source, (lead, trim, digest))} as such), then removes the sources
        nothing needs any more."""
        number = _number(target)
        with self._transaction() as db:
            moved = {uuid: self._move(db, uuid, place, number) for uuid, place in sources.items()}
            moved.update((uuid, self._move(db, uuid, place, number, copy)) for uuid, (place, copy) in copies.items())
            released = collections.defaultdict(lambda: [0, 0])  # old archive: [attachments, entries] moved out
            for old in filter(None, moved.values()):
                if old[0] is not None:
                    released[old[0]][0] += 1
                    released[old[0]][1] += old[1] is None
            live = sum(old is not None for old in moved.values())
            dead = sum(moved[uuid] is None for uuid in sources)
            if live:
                db.execute("INSERT INTO archive VALUES (?, ?, ?)", (number, live, dead))
            emptied = [archive_path(old) for old, counts in released.items() if self._release(db, old, *counts)]
        emptied += [place for place in set(sources.values()) | {place for place, _ in copies.values()}
                    if place.startswith(LANDING)]
        for place in emptied:
            (self.folder / place).unlink(missing_ok=True)  # a removed landing file is gone already
        if not live:
            (self.folder / target).unlink()
            return None
        return target if dead else None

    @staticmethod
    def _move(db, uuid, place, number, copy=(None, None, None)):
        """Moves the attachment from `place` to archive `number` (as a header copy when `copy`
        is its (lead, trim, digest)); its (archive, lead) before, or None when it was removed
        meanwhile."""
        old = db.execute("SELECT archive, lead FROM attachment WHERE uuid = ?", (key(uuid),)).fetchone()
        if old is None or old[0] != _number_of(place):
            return None
        db.execute("UPDATE attachment SET archive = ?, lead = ?, trim = ?, digest = ? WHERE uuid = ?",
                   (number, *copy, key(uuid)))
        return old

    def _remove_leftovers(self):
        """Removes every file no row names (temporary files, archives of a pack cut short,
        sources of a pack whose switch was committed) and the scratch folder."""
        shutil.rmtree(self.folder / SCRATCH, ignore_errors=True)
        named = {landing_path(uuid) for uuid in self.landing()}
        named.update(archive_path(number) for (number,) in self._query("SELECT id FROM archive"))
        for parent in (LANDING, ARCHIVES):
            for sub in SUBFOLDERS:
                for entry in os.scandir(self.folder / parent / sub):
                    if f"{parent}/{sub}/{entry.name}" not in named:
                        os.unlink(entry.path)


def _files_below(folder):
    for entry in os.scandir(folder):
        if entry.is_dir(follow_symlinks=False):
            yield from _files_below(entry.path)
        elif entry.is_file(follow_symlinks=False):
            yield entry
