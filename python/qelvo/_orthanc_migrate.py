"""Moving between Orthanc's own storage folder and Qelvo's: `adopt` takes the attachments of
Orthanc's folder (`ab/cd/UUID`, each as Orthanc wrote it, zlib-compressed when its
"StorageCompression" was on) into a Qelvo storage folder; `export` writes them back in Orthanc's
layout. Each file is proved (read back and compared) before the next one; both can be cut short at
any moment and run again: what is already done and proved is skipped. Neither removes its source."""

import os
from pathlib import Path

from qelvo._durable import fsync_folder, write_new
from qelvo._orthanc_store import UUID, Store
from qelvo._progress import Progress


def orthanc_path(folder, uuid):
    """Where Orthanc's own storage keeps attachment `uuid`."""
    return Path(folder) / uuid[:2] / uuid[2:4] / uuid


def orthanc_attachments(folder):
    """The uuids of the attachments in Orthanc's storage folder (its index files are no
    attachments), sorted."""
    found = []
    for parent, _, names in os.walk(folder):
        relative = Path(parent).relative_to(folder).parts
        found += [name for name in names if UUID.fullmatch(name) and relative == (name[:2], name[2:4])]
    return sorted(found)


def make_folders(folder):
    """Makes `folder` and its missing parents, each durably in its own parent."""
    if folder.is_dir():
        return
    make_folders(folder.parent)
    folder.mkdir()
    fsync_folder(folder.parent)


def adopt(orthanc_folder, qelvo_folder, *, quiet=False):
    """Takes the attachments of `orthanc_folder` into the store at `qelvo_folder`; every series
    is packed once Orthanc runs with the plugin. Returns how many were taken (this run)."""
    uuids = orthanc_attachments(orthanc_folder)
    store, progress, taken = Store(qelvo_folder), Progress(quiet), 0
    try:
        for done, uuid in enumerate(uuids):
            progress("store", done, len(uuids))
            data = orthanc_path(orthanc_folder, uuid).read_bytes()
            try:
                kept = store.read(uuid)
            except KeyError:
                store.create(uuid, data, compressed=True)
                kept, taken = store.read(uuid), taken + 1
            if kept != data:
                raise RuntimeError(f"{uuid}: the storage folder holds other bytes than {orthanc_path(orthanc_folder, uuid)}")
        store.owe_every_series()
    finally:
        progress.close()
        store.close()
    return taken


def export(qelvo_folder, orthanc_folder, *, quiet=False):
    """Writes every attachment of the store at `qelvo_folder` into `orthanc_folder` in Orthanc's
    own layout. Returns how many were written (this run)."""
    store, progress, written = Store(qelvo_folder), Progress(quiet), 0
    try:
        uuids = sorted(store.attachments())
        for done, uuid in enumerate(uuids):
            progress("restore", done, len(uuids))
            data, path = store.read(uuid), orthanc_path(orthanc_folder, uuid)
            if not path.exists():
                make_folders(path.parent)
                write_new(path, data)
                written += 1
            if path.read_bytes() != data:
                raise RuntimeError(f"{path}: holds other bytes than the storage folder's {uuid}")
    finally:
        progress.close()
        store.close()
    return written
