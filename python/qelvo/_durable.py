"""Durable file writes shared by the command line and the Orthanc storage area: a name, or the
file behind it, survives a crash only once the file and then its folder are synced."""

import os


def fsync_folder(folder):
    """Makes the renames and new names in `folder` durable."""
    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def write_new(path, data):
    """Writes `data` to a new file `path` through a synced temporary file linked to it (never
    replacing a file already there: FileExistsError), then syncs the folder: after a crash the
    file is either absent or complete."""
    temporary = path.with_name(path.name + ".tmp")
    try:
        with open(temporary, "xb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        os.link(temporary, path)
    finally:
        temporary.unlink(missing_ok=True)
    fsync_folder(path.parent)
