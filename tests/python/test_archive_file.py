"""qelvo.open_archive over a local archive file: what each method gives, and what damage does to it."""

import pytest

import qelvo

pytest.importorskip("pydicom")
from test_archive_salvage import flip, long_series, two_series  # noqa: E402


@pytest.fixture
def packed(tmp_path):
    files = two_series() + long_series()
    path = tmp_path / "a.qvd"
    path.write_bytes(qelvo.pack_dicom(files)[0])
    return path, files


def test_an_archive_file_gives_its_tables_its_map_and_its_files(packed):
    path, files = packed
    data = path.read_bytes()
    with qelvo.open_archive(path) as archive:
        assert archive.names == [name for name, _ in files]
        assert archive.entries() == qelvo.archive_entries(data)
        assert archive.layout() == qelvo.archive_layout(data)
        assert archive.info() == {"files": len(files), "coded": len(files) - 1, "stored_whole": 1, "stacks": 3,
                                  "size": len(data), "input_bytes": sum(len(contents) for _, contents in files)}
        assert archive.read("s/33.dcm") == dict(files)["s/33.dcm"]
        assert archive.read("readme.txt") == dict(files)["readme.txt"]
        assert sorted(archive.restore()) == sorted((name, contents, None) for name, contents in files)
        assert archive.restore(["b/1.dcm", "a/0.dcm"]) == [(name, dict(files)[name], None)
                                                           for name in ("a/0.dcm", "b/1.dcm")]
        told = []
        assert archive.restore(["s/05.dcm"], sink=lambda *outcome: told.append(outcome)) is None
        assert told == [("s/05.dcm", dict(files)["s/05.dcm"], None)]
        assert archive.verify() == {"files": len(files), "bytes": sum(len(c) for _, c in files), "failed": [],
                                    "caveats": [], "errors": []}


def test_names_that_are_missing_or_shared_are_refused(tmp_path):
    path = tmp_path / "twice.qvd"
    path.write_bytes(qelvo.pack_dicom([("x", b"one"), ("x", b"two"), ("y", b"three")])[0])
    archive = qelvo.open_archive(path)
    assert archive.read("y") == b"three"
    with pytest.raises(KeyError, match="'z'"):
        archive.read("z")
    with pytest.raises(ValueError, match="2 files are named 'x'"):
        archive.read("x")
    with pytest.raises(KeyError, match="'z'"):
        archive.restore(["z"])
    assert archive.restore(["x"]) == [("x", b"one", None), ("x", b"two", None)]


def test_a_damaged_tile_fails_its_files_alone_and_only_with_keep_going(tmp_path):
    files = long_series()
    good = qelvo.pack_dicom(files)[0]
    tile = next(section for section in qelvo.archive_layout(good)["sections"] if section["kind"] == "tile")
    path = tmp_path / "damaged.qvd"
    path.write_bytes(flip(good, tile["offset"] + tile["length"] // 2))
    archive = qelvo.open_archive(path)
    lost = set(tile["files"])
    with pytest.raises(qelvo.ArchiveError, match=f"^{files[0][0]}: stack 0, tile 0"):
        archive.restore()
    with pytest.raises(qelvo.ArchiveError, match=f"^{files[0][0]}: "):
        archive.read(files[0][0])
    assert archive.read(files[-1][0]) == files[-1][1]
    outcomes = archive.restore(keep_going=True)
    assert {name for name, contents, _ in outcomes if contents is None} == lost
    assert all(contents == dict(files)[name] and error is None for name, contents, error in outcomes
               if name not in lost)
    report = archive.verify()
    assert report["errors"] == [f"{len(lost)} of {len(files)} files cannot be restored"]
    assert sorted(failure["name"] for failure in report["failed"]) == sorted(lost)


def test_a_file_proved_through_a_damaged_table_comes_with_its_caveat(tmp_path):
    files = two_series()
    good = qelvo.pack_dicom(files, archive_version=1)[0]
    table = next(section for section in qelvo.archive_layout(good)["sections"] if section["kind"] == "instance_table")
    path = tmp_path / "table.qvd"
    path.write_bytes(flip(good, table["offset"] + table["length"] - 1))
    archive = qelvo.open_archive(path)
    with pytest.raises(qelvo.ArchiveError, match="instance table checksum mismatch"):
        archive.entries()
    outcomes = archive.restore(keep_going=True)  # the flip lands in the last entry: it is lost
    assert sorted((name, contents) for name, contents, _ in outcomes if contents is not None) == sorted(files[:-1])
    assert {caveat for _, contents, caveat in outcomes if contents is not None} == {
        "corrupt archive: instance table checksum mismatch; name not proved"}
    with pytest.raises(qelvo.ArchiveError, match="instance table checksum mismatch"):
        archive.read(files[0][0])
    report = archive.verify()
    assert len(report["caveats"]) == len(files) - 1
    assert report["errors"][0] == "corrupt archive: instance table checksum mismatch"
