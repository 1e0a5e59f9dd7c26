"""Where the shared corpus of real images lies, for the tests and the benchmarks alike: the folder
that QELVO_CORPUS names, else ../shared/corpus beside the checkout. Whatever uses it skips when it
is absent; the package never depends on it."""

import os
from pathlib import Path

CORPUS = Path(os.environ.get("QELVO_CORPUS") or Path(__file__).resolve().parents[3] / "shared" / "corpus")
DICOM = CORPUS / "dicom"  # real DICOM files from many writers, listed in its MANIFEST.tsv
TRAIN = CORPUS / "train"  # integer NumPy volumes, with their MANIFEST.tsv and peers.tsv


def dicom_paths():
    """Every file of the DICOM corpus but its MANIFEST, sorted; none when the corpus is absent."""
    return sorted(p for p in DICOM.rglob("*") if p.is_file() and p.name != "MANIFEST.tsv") if DICOM.is_dir() else []


def train_volumes():
    """The .npy volumes of the training corpus, sorted; none when the corpus is absent."""
    return sorted(TRAIN.glob("*.npy")) if TRAIN.is_dir() else []
