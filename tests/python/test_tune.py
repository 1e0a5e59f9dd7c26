"""`tune`: the models' networks fitted to each volume, kept only when the container comes out
smaller (a version 2 container, decoded with no argument); otherwise the very bytes of an untuned
encode. The same bytes for every thread count and kernel; through pack_dicom, pack_dicom_files and
the command line's encode, pack and pack --split."""

import hashlib
import os
import struct
import subprocess
import sys

import numpy as np
import pytest

import corpus
import qelvo
from qelvo import _qelvo
from test_cli import run

pytest.importorskip("pydicom")
from dicom_fixtures import ct_like_series  # noqa: E402


def smooth(shape):
    """Slowly varying values with a little noise: what fitted networks predict better."""
    z, y, x = np.indices(shape)
    noise = np.random.default_rng(0).integers(-2, 3, size=shape)
    return (1000 + 400 * np.sin(x / 7 + z / 5) * np.cos(y / 9) + noise).astype(np.uint16)


def paying_volume():
    """A volume that tuning makes a few percent smaller."""
    return smooth((16, 96, 96))


def paying_series(series=1):
    """CT-like DICOM files of `series` series of 8 slices, each a stack that tuning makes smaller."""
    return ct_like_series(8 * series, series_count=series, size=128)


def from_corpus(case, name, crop, chosen):
    path = corpus.TRAIN / name
    return pytest.param(lambda: np.load(path)[crop], chosen, id=case,
                        marks=pytest.mark.skipif(not path.is_file(), reason="the corpus is not present"))


# (volume, whether tuning is chosen for it: True, False, or None when either is right)
VOLUMES = [
    pytest.param(paying_volume, True, id="smooth synthetic"),
    pytest.param(lambda: smooth((2, 8, 8)), False, id="too small to pay for its changes"),
    from_corpus("CT stent, 40 slices", "ct_stent_imageio.npy", np.s_[:40], None),
    from_corpus("colin27 brain, cropped", "mr_colin27_t1_brain.npy", np.s_[60:100, 40:140, 40:140], True),
    from_corpus("CT ankle render, one 2-D slice", "ct_ankle_render_gdcm.npy", np.s_[:], True),
]
# The loaders of the volumes that are here: a corpus volume's skip condition is false.
PRESENT = {case.id: case.values[0] for case in VOLUMES if not any(mark.args[0] for mark in case.marks)}


def container_version(data):
    return struct.unpack_from("<H", data, 4)[0]


@pytest.mark.parametrize("load, chosen", VOLUMES)
def test_a_tuned_container_decodes_alone_and_only_a_smaller_one_is_kept(load, chosen):
    volume = load()
    plain, tuned = qelvo.encode(volume), qelvo.encode(volume, tune=True)
    assert np.array_equal(qelvo.decode(tuned).reshape(volume.shape), volume)
    is_tuned = qelvo.info(tuned)["tuned"]
    assert type(is_tuned) is bool and chosen in (None, is_tuned)
    if is_tuned:
        assert len(tuned) < len(plain) and container_version(tuned) == 2
    else:
        assert tuned == plain and container_version(tuned) == 1


KERNEL_HASHES = """
import hashlib, sys
import numpy as np
import qelvo
for name, volume in np.load(sys.argv[1]).items():
    for threads in (1, 2):
        print(name, threads, hashlib.sha256(qelvo.encode(volume, tune=True, threads=threads)).hexdigest())
"""


@pytest.mark.parametrize("kernel", ["scalar", "avx2", "avx512-vnni"])
def test_every_thread_count_and_kernel_tunes_to_the_same_bytes(tmp_path, kernel):
    volumes = {name: load() for name, load in PRESENT.items()}
    np.savez(tmp_path / "volumes.npz", **volumes)
    done = subprocess.run([sys.executable, "-c", KERNEL_HASHES, str(tmp_path / "volumes.npz")],
                          env={**os.environ, "QELVO_KERNEL": kernel}, capture_output=True, text=True, check=True)
    expected = {f"{name} {threads}": hashlib.sha256(qelvo.encode(volume, tune=True)).hexdigest()
                for name, volume in volumes.items() for threads in (1, 2)}
    assert dict(line.rsplit(" ", 1) for line in done.stdout.splitlines()) == expected


def test_the_bytes_do_not_depend_on_the_build():
    """The fit runs in floating point: a compiler's choices must not change the bytes. The digest was
    taken from the GCC build; the wheel, built by another compiler, must give it too. The volume is
    made with integers only, so that it is the same on every machine."""
    z, y, x = np.indices((16, 96, 96))
    noise = np.random.default_rng(0).integers(-2, 3, size=z.shape)
    volume = (1000 + (x - 48) ** 2 // 4 + (y - 40) * z + noise).astype(np.uint16)
    tuned = qelvo.encode(volume, tune=True)
    assert qelvo.info(tuned)["tuned"]
    assert hashlib.sha256(tuned).hexdigest() == "b2266905501661a28c25bdc3965963ac97e8bd85c8dc0d1b3729dc73fd9fc246"


def stacks_tuned(archive):
    """Whether each stack's container, embedded in the archive, carries a tuned section."""
    heads = [section for section in qelvo.archive_layout(archive)["sections"] if section["kind"] == "stack_head"]
    return [qelvo.info(archive[head["offset"]:])["tuned"] for head in heads]


def lay_out(folder, files):
    for name, contents in files:
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(contents)
    return [(name, folder / name) for name, _ in files]


# (CT-like DICOM files; whether each stack is tuned, or None when either is right)
PACKS = [
    pytest.param(lambda: paying_series(2), [True, True], id="two series that tuning pays for"),
    pytest.param(lambda: ct_like_series(2, size=32), [False], id="a series too small to tune"),
    # Its container comes out a little smaller tuned, but not by the second copy of its head that a
    # version 3 archive keeps.
    pytest.param(lambda: ct_like_series(1, size=256), None, id="a slice that tuning barely pays for"),
]


@pytest.mark.parametrize("make, tuned", PACKS)
def test_packing_with_tune_restores_every_file_and_never_grows_the_archive(tmp_path, make, tuned):
    files = make()
    plain, _ = qelvo.pack_dicom(files)
    packed, _ = qelvo.pack_dicom(files, tune=True)
    assert qelvo.unpack_dicom(packed) == files
    stacks = stacks_tuned(packed)
    assert tuned in (None, stacks)
    assert len(packed) < len(plain) if any(stacks) else packed == plain
    report = qelvo.pack_dicom_files(lay_out(tmp_path, files), tmp_path / "a.qvd", tune=True)
    assert (tmp_path / "a.qvd").read_bytes() == packed and report["output_bytes"] == len(packed)
    # Version 1 is for readers that know only the first container version: nothing is tuned.
    assert qelvo.pack_dicom(files, tune=True, archive_version=1)[0] == qelvo.pack_dicom(files, archive_version=1)[0]


def test_tune_takes_a_bool_as_packing_and_transcode_do(tmp_path):
    volume, files = paying_volume(), paying_series()
    sources = lay_out(tmp_path / "in", files)
    calls = {  # each writes its own archive file, if any
        "encode": lambda tune, target: qelvo.encode(volume, tune=tune),
        "pack_dicom": lambda tune, target: qelvo.pack_dicom(files, tune=tune),
        "pack_dicom_files": lambda tune, target: qelvo.pack_dicom_files(sources, target, force=True, tune=tune),
        "_pack_dicom_files_progress": lambda tune, target: _qelvo._pack_dicom_files_progress(
            sources, target, lambda *told: None, force=True, tune=tune),
    }
    for name, call in calls.items():
        target = tmp_path / f"{name}.qvd"
        for value in (1, "yes", 0.0):
            with pytest.raises(TypeError, match=f"^argument 'tune' must be a bool, not {type(value).__name__}$"):
                call(value, target)
        assert not target.exists(), name
        assert call(np.bool_(True), target) == call(True, target) != call(False, target) == call(None, target), name


def info_rows(out):
    """{label: value} of what `qelvo info` prints for a container."""
    return dict(line.split(None, 1) for line in out.splitlines())


def test_the_command_line_encodes_packs_and_splits_with_tune(capsys, tmp_path):
    volume = paying_volume()
    np.save(tmp_path / "v.npy", volume)
    for flags, tuned in [((), "False"), (("--tune",), "True")]:
        assert run(capsys, "encode", tmp_path / "v.npy", "-o", tmp_path / "v.qlv", "--force", *flags)[0] == 0
        assert np.array_equal(qelvo.decode((tmp_path / "v.qlv").read_bytes()), volume)
        assert info_rows(run(capsys, "info", tmp_path / "v.qlv")[1])["tuned"] == tuned

    files = sorted(paying_series(2))  # in the order a folder is walked
    lay_out(tmp_path / "in", files)
    assert run(capsys, "pack", tmp_path / "in", "-o", tmp_path / "a.qvd", "--tune", "-q")[0] == 0
    assert (tmp_path / "a.qvd").read_bytes() == qelvo.pack_dicom(files, tune=True)[0]
    # Each series packed by a process of its own, which must tune too.
    split = ("pack", tmp_path / "in", "--split", "series", "--jobs", 2, "-o", tmp_path / "split", "--tune", "-q")
    assert run(capsys, *split)[0] == 0
    contents, packed = dict(files), []
    for archive in sorted((tmp_path / "split").iterdir()):
        group = [(name, contents[name]) for name, _ in qelvo.unpack_dicom(archive.read_bytes())]
        assert archive.read_bytes() == qelvo.pack_dicom(group, tune=True)[0] != qelvo.pack_dicom(group)[0]
        packed += group
    assert sorted(packed) == files
