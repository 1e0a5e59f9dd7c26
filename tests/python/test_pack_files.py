"""pack_dicom_files: files on disk packed into an archive file, each read when it is needed; the
archive file written whole or not at all; files that change while packing refused; progress."""

import os
import stat

import numpy as np
import pytest

import qelvo
from qelvo import _qelvo

pytest.importorskip("pydicom")
from dicom_fixtures import dicom_file  # noqa: E402


def ramp(rows, columns, offset):
    return ((np.indices((rows, columns)).sum(axis=0) * 5 + offset) % 3000).astype(np.uint16)


def study():
    """Two series given out of order, a multi-frame file, an irregular plane and two files stored
    whole (one between the series)."""
    files = [(f"a/{z}.dcm", dicom_file(ramp(10, 12, z), series="1.1", instance=z, position=(0, 0, z))) for z in (2, 0, 1)]
    files.append(("readme.txt", b"kept whole " * 30))
    files += [(f"b/{z}.dcm", dicom_file(ramp(9, 7, 50 + z), series="2.2", position=(0, 0, z))) for z in (0, 1)]
    values = np.arange(-60, 60, dtype=np.int16).reshape(10, 12) * 30
    irregular = (values.astype(np.int32) & 0x0FFF).astype(np.uint16)
    irregular[3, 4] |= 0x8000
    files.append(("irregular.dcm", dicom_file(values, signed=True, bits_stored=12, words=irregular, series="9.8")))
    files.append(("multi.dcm", dicom_file(np.stack([ramp(6, 5, k) for k in range(3)]), series="6.6")))
    files.append(("empty", b""))
    return files


def lay_out(folder, files):
    """Writes the files under `folder`; their (name, path) pairs."""
    pairs = []
    for name, data in files:
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        pairs.append((name, path))
    return pairs


def leftovers(folder):
    return sorted(p.name for p in folder.iterdir())


def test_the_archive_file_is_what_pack_dicom_returns(tmp_path):
    files = study()
    sources = lay_out(tmp_path / "in", files)
    target = tmp_path / "a.qvd"
    report = qelvo.pack_dicom_files(iter(sources), target, zstd_level=3)
    archive, expected = qelvo.pack_dicom(files, zstd_level=3)
    assert report == expected
    assert target.read_bytes() == archive
    assert qelvo.unpack_dicom(archive) == files
    assert stat.S_IMODE(target.stat().st_mode) == 0o666 & ~_umask()
    assert leftovers(tmp_path) == ["a.qvd", "in"]


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_the_target_is_written_whole_or_not_at_all(tmp_path):
    files = study()
    sources = lay_out(tmp_path / "in", files)
    target = tmp_path / "a.qvd"
    target.write_bytes(b"old")
    with pytest.raises(FileExistsError) as refused:
        qelvo.pack_dicom_files(sources, target)
    assert refused.value.filename == str(target) and target.read_bytes() == b"old"
    cases = [
        ("a folder", tmp_path / "in", {}, IsADirectoryError),
        ("a missing folder", tmp_path / "none" / "a.qvd", {}, FileNotFoundError),
        ("a missing file", target, {"files": sources + [("gone", tmp_path / "gone.dcm")]}, FileNotFoundError),
        ("a folder as a file", target, {"files": sources + [("in", tmp_path / "in")]}, IsADirectoryError),
    ]
    for what, path, change, error in cases:
        arguments = {"files": sources, "path": path, "force": True} | change
        with pytest.raises(error) as raised:
            qelvo.pack_dicom_files(**arguments)
        assert raised.value.filename in (str(path), str(arguments["files"][-1][1])), what
        assert leftovers(tmp_path) == ["a.qvd", "in"] and target.read_bytes() == b"old", what
    with pytest.raises(KeyboardInterrupt):
        _qelvo._pack_dicom_files_progress(sources, target, _raise_at("code", 1, KeyboardInterrupt), force=True)
    assert leftovers(tmp_path) == ["a.qvd", "in"] and target.read_bytes() == b"old"
    qelvo.pack_dicom_files(sources, target, force=True)
    assert qelvo.unpack_dicom(target.read_bytes()) == files


def _raise_at(stage, done, error):
    def progress(name, count, total):
        if (name, count) == (stage, done):
            raise error(stage)

    return progress


@pytest.mark.parametrize(
    ("what", "name", "change"),
    [
        ("a coded file rewritten", "a/0.dcm", lambda path: path.write_bytes(dicom_file(ramp(10, 12, 7), series="1.1"))),
        ("a coded file's last byte", "a/0.dcm", lambda path: path.write_bytes(path.read_bytes()[:-1] + b"\xff")),
        ("a stored file grown", "readme.txt", lambda path: path.write_bytes(path.read_bytes() + b"!")),
    ],
)
def test_a_file_changed_between_its_readings_is_refused(tmp_path, what, name, change):
    sources = lay_out(tmp_path / "in", study())
    path = tmp_path / "in" / name

    def progress(stage, done, total):
        if (stage, done) == ("read", total):
            change(path)

    with pytest.raises(RuntimeError, match=f"^file changed while packing: {path}$"):
        _qelvo._pack_dicom_files_progress(sources, tmp_path / "a.qvd", progress)
    assert leftovers(tmp_path) == ["in"]


def test_progress_is_told_per_file_per_stored_file_and_per_stack(tmp_path):
    files = study()
    sources = lay_out(tmp_path / "in", files)
    calls = []
    report, stored = _qelvo._pack_dicom_files_progress(sources, tmp_path / "a.qvd", lambda *call: calls.append(call))
    assert report == qelvo.pack_dicom(files)[1]
    assert stored == [(3, "Unparsable", "unexpected end of data at offset 8"), (8, "NoPixelData", None)]
    assert [call for call in calls if call[0] != "tiles"] == (
        [("read", i, len(files)) for i in range(1, len(files) + 1)]
        + [("store", k, 2) for k in range(3)]
        + [("code", k, 4) for k in range(5)]
    )
    assert [call for call in calls if call[0] == "tiles"] == [("tiles", 1, 1)] * 4, "each stack is one tile"


def test_an_exception_in_progress_propagates_and_leaves_the_module_usable(tmp_path):
    files = study()
    sources = lay_out(tmp_path / "in", files)

    class Stop(Exception):
        pass

    for stage in ("read", "store", "code"):
        with pytest.raises(Stop, match=stage):
            _qelvo._pack_dicom_files_progress(sources, tmp_path / "a.qvd", _raise_at(stage, 1, Stop))
    assert leftovers(tmp_path) == ["in"]
    with pytest.raises(TypeError, match="progress"):
        _qelvo._pack_dicom_files_progress(sources, tmp_path / "a.qvd", None)
    # A name too long is refused before any file is read.
    calls = []
    with pytest.raises(ValueError, match="file 1"):
        _qelvo._pack_dicom_files_progress([sources[0], ("x" * 65_536, sources[0][1])], tmp_path / "a.qvd",
                                          lambda *call: calls.append(call))
    assert calls == []
    _qelvo._pack_dicom_files_progress(sources, tmp_path / "a.qvd", lambda *call: None)
    assert qelvo.unpack_dicom((tmp_path / "a.qvd").read_bytes()) == files


def test_argument_rules(tmp_path):
    target = tmp_path / "a.qvd"
    cases = [
        (("abc", target), TypeError, "argument 'files': a string is not taken as a sequence of files"),
        ((5, target), TypeError, "argument 'files' must be an iterable of \\(name, path\\) pairs, not int"),
        (([["a", "b"]], target), TypeError, "argument 'files': each item must be a \\(name, path\\) tuple, not list"),
        (([("a", "b", "c")], target), ValueError, "argument 'files': each item must be a tuple of 2 elements, not 3"),
        (([(b"a", "b")], target), TypeError, "argument 'files': a file name must be a str, not bytes"),
        (([("a", 3)], target), TypeError, "argument 'files': a path must be str, bytes or os.PathLike, not int"),
        (([], 3), TypeError, "argument 'path': a path must be str, bytes or os.PathLike, not int"),
    ]
    for arguments, error, message in cases:
        with pytest.raises(error, match=f"^{message}$"):
            qelvo.pack_dicom_files(*arguments)
    with pytest.raises(TypeError, match="force"):
        qelvo.pack_dicom_files([], target, force=1)
    for version in (2, 0, 4, "3"):
        error = TypeError if isinstance(version, str) else ValueError
        with pytest.raises(error, match="archive_version"):
            qelvo.pack_dicom_files([], target, archive_version=version)
    assert qelvo.pack_dicom_files([], os.fsencode(target), archive_version=1)["output_bytes"] == 72
    assert qelvo.unpack_dicom(target.read_bytes()) == []
