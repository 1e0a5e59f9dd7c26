"""The committed built-in model files: exact headers, names, shapes and sizes, trained weights,
valid priors with the other kind's run priors left even. (That the codec accepts them and builds
them in is tested in test_models.py.) Every earlier built-in pair is built in as well:
the golden containers and archives it wrote (tests/python/history/) decode without `models`."""

import io
import struct
from pathlib import Path

import numpy as np
import pytest

import qelvo

from history_fixtures import MODELS, dicom_files, history_folders, model_files, slices, volume
from qelvo.cli import main as cli_main
from test_models import renamed

pydicom = pytest.importorskip("pydicom")

# file, size, kind, name, (inputs, outputs, shift, activation) per layer, run priors left at 16384
CASES = [
    ("qv1-2d-h48x48.qvm", 4401, 2, "qv1-2d-h48x48", [(12, 48, 7, 1), (48, 48, 4, 1), (48, 6, 0, 0)], (2, 3)),
    ("qv1-3d-h48x48.qvm", 5265, 3, "qv1-3d-h48x48", [(30, 48, 6, 1), (48, 48, 5, 1), (48, 6, 0, 0)], (0, 1)),
]


def parse(data: bytes):
    assert data[:4] == b"QVM1"
    kind, head_shift, flag_1, flag_2, name_length = data[4:9]
    name = data[9 : 9 + name_length].decode()
    at = 9 + name_length
    layers, weights = [], []
    count = data[at]
    at += 1
    for _ in range(count):
        inputs, outputs, shift, activation = struct.unpack_from("<HHBB", data, at)
        at += 6
        weights.append(np.frombuffer(data, np.int8, inputs * outputs, at))
        at += inputs * outputs + 4 * outputs
        layers.append((inputs, outputs, shift, activation))
    priors = np.frombuffer(data, "<u2", 392, at)
    return (kind, head_shift, flag_1, flag_2, name), layers, weights, priors, at + 784


@pytest.mark.parametrize("file, size, kind, name, layers, even_runs", CASES)
def test_builtin_file_layout(file, size, kind, name, layers, even_runs):
    data = (MODELS / file).read_bytes()
    assert len(data) == size
    header, parsed_layers, weights, priors, end = parse(data)
    assert header == (kind, 10, 0, 0, name)
    assert parsed_layers == layers
    assert end == size
    assert all(w.any() for w in weights), "every layer has trained weights"
    assert all(priors[388 + i] == 16384 for i in even_runs)
    tables = priors[:320].reshape(20, 16).astype(int)
    assert (tables[:, 0] == 0).all() and (np.diff(tables, axis=1) >= 0).all() and (tables[:, 15] <= 32768).all()
    assert ((priors[320:] >= 1) & (priors[320:] <= 32767)).all()



@pytest.mark.parametrize("folder", history_folders(), ids=lambda p: p.name)
def test_what_an_earlier_pair_wrote_decodes_without_models(folder, tmp_path):
    fixtures = Path(__file__).resolve().parent / "history" / folder.name
    old = qelvo.Models(*model_files(folder))
    assert old.ids != tuple(qelvo.builtin_models()[k][1] for k in ("2d", "3d"))
    container = (fixtures / "volume.qvc").read_bytes()
    assert (qelvo.info(container)["model_2d"], qelvo.info(container)["model_3d"]) == old.ids
    assert qelvo.encode(volume(), models=old) == container, "the old pair still codes the same bytes"
    assert np.array_equal(qelvo.decode(container), volume())
    # A user pair passed for decoding does not hide the earlier ones.
    user = qelvo.Models(renamed(model_files(folder)[0], b"user-2d"), renamed(model_files(folder)[1], b"user-3d"))
    assert np.array_equal(qelvo.decode(container, models=user), volume())
    (tmp_path / "volume.qvc").write_bytes(container)
    assert cli_main(["decode", str(tmp_path / "volume.qvc"), "-o", str(tmp_path / "volume.npy")]) == 0
    assert np.array_equal(np.load(tmp_path / "volume.npy"), volume())

    archive = (fixtures / "series.qvd").read_bytes()
    names = list(dicom_files())
    restored = qelvo.unpack_dicom(archive)  # every file's SHA-256 is checked on the way
    assert [name for name, _ in restored] == names
    for (_, contents), pixels in zip(restored, slices()):
        assert np.array_equal(pydicom.dcmread(io.BytesIO(contents)).pixel_array, pixels)
    assert qelvo.restore_entries(archive) == [(name, contents, None) for name, contents in restored]

