"""Golden containers and archives coded by every earlier built-in model pair (codec/models/history/).

Each earlier pair has a folder tests/python/history/<its folder name>/ with `volume.qvc` (the
volume below) and `series.qvd` (the two DICOM files below), made once with that pair passed as
`Models` while it was still the built-in pair's predecessor. Make them for a newly retired pair
with `python tests/python/history_fixtures.py <folder name>`."""

import sys
from pathlib import Path

import numpy as np

from dicom_fixtures import dicom_file

HERE = Path(__file__).resolve().parent
MODELS = HERE.parents[1] / "codec" / "models"
FILES = ("qv1-2d-h48x48.qvm", "qv1-3d-h48x48.qvm")


def history_folders():
    return sorted(p for p in (MODELS / "history").iterdir() if p.is_dir())


def model_files(folder: Path):
    return tuple((folder / name).read_bytes() for name in FILES)


def volume():
    """Three 20 x 24 slices of 12-bit texture: every slice after the first is coded in 3-D."""
    z, y, x = np.indices((3, 20, 24))
    return ((z * 131 + y * y * 7 + x * x * x + (x ^ y) * 29) % 4096).astype(np.uint16)


def slices():
    return [volume()[k] for k in range(2)]


def dicom_files():
    return {
        f"slice{k}.dcm": dicom_file(pixels, series="1.2.3.4.5", instance=k + 1, position=(0.0, 0.0, float(k)),
                                    bits_stored=12, sop_uid=f"1.2.3.4.5.{k + 1}")
        for k, pixels in enumerate(slices())
    }


def make(folder_name: str):
    import qelvo

    models = qelvo.Models(*model_files(MODELS / "history" / folder_name))
    out = HERE / "history" / folder_name
    out.mkdir(parents=True, exist_ok=True)
    (out / "volume.qvc").write_bytes(qelvo.encode(volume(), models=models))
    archive, report = qelvo.pack_dicom(list(dicom_files().items()), models=models)
    (out / "series.qvd").write_bytes(archive)
    print(out, report)


if __name__ == "__main__":
    make(sys.argv[1])
