"""qelvo index: a catalogue of archives, one row per archived file, read from the archives' tables
and metadata alone."""

import hashlib
import io

import numpy as np
import pytest

import qelvo
from qelvo import _catalog

pydicom = pytest.importorskip("pydicom")
parquet = pytest.importorskip("pyarrow.parquet", reason="needs pyarrow: pip install 'qelvo[catalog]'")
from dicom_fixtures import dicom_file  # noqa: E402
from test_archive_salvage import flip  # noqa: E402
from test_cli import run  # noqa: E402

ATTRIBUTES = ("PatientID", "StudyInstanceUID", "SeriesInstanceUID", "SOPInstanceUID", "Modality", "StudyDate",
              "SeriesDescription", "InstanceNumber", "Rows", "Columns")


def series(uid, count, rows=16, **attributes):
    """(name, contents) of a CT-like series, each file with `attributes` besides its own UIDs."""
    files = []
    for z in range(count):
        pixels = ((np.indices((rows, 12)).sum(axis=0) * (z + 5) + 300) % 4000).astype(np.uint16)
        files.append((f"{uid}/{z:02}.dcm", dicom_file(pixels, series=uid, instance=z + 1, position=(0, 0, z),
                                                      sop_uid=f"{uid}.{z}", attributes=attributes)))
    return files


def expected_rows(archive, files):
    """The rows a catalogue holds for `files` packed into `archive`, from the files themselves."""
    rows = []
    for name, contents in files:
        row = {"archive": str(archive), "name": name, "size": len(contents),
               "sha256": hashlib.sha256(contents).hexdigest()} | dict.fromkeys(ATTRIBUTES)
        if contents.startswith(b"\0" * 128 + b"DICM"):
            dataset = pydicom.dcmread(io.BytesIO(contents))
            row |= {keyword: (int(dataset[keyword].value) if keyword in ("InstanceNumber", "Rows", "Columns")
                              else str(dataset[keyword].value)) for keyword in ATTRIBUTES if keyword in dataset}
        rows.append(row)
    return rows


def catalogue(path):
    return sorted(parquet.read_table(path).to_pylist(), key=lambda row: (row["archive"], row["name"]))


@pytest.fixture
def archives(tmp_path):
    """A folder of two archives: a series with a damaged tile, and files stored whole (a DICOM file
    too large for the memory given, and a text file)."""
    folder = tmp_path / "archives"
    (folder / "deeper").mkdir(parents=True)
    coded = series("1.2.840.1", 4, PatientID="P-1", StudyInstanceUID="1.2.840", StudyDate="20240102",
                   SeriesDescription="Thorax 1.0 B31f")
    good = qelvo.pack_dicom(coded)[0]
    tile = next(s for s in qelvo.archive_layout(good)["sections"] if s["kind"] == "tile")
    (folder / "ct.qvd").write_bytes(flip(good, tile["offset"] + tile["length"] // 2))
    stored = series("1.2.840.2", 1, rows=64, PatientID="P-2", Modality="MR") + [("notes.txt", b"not DICOM\n")]
    whole, report = qelvo.pack_dicom(stored, max_memory=4096)
    assert report["coded"] == 0
    (folder / "deeper" / "whole.qvd").write_bytes(whole)
    (folder / "not-an-archive.txt").write_text("ignored: not *.qvd\n")
    return folder, {folder / "ct.qvd": coded, folder / "deeper" / "whole.qvd": stored}


def test_index_reads_every_file_s_attributes_without_decoding_a_pixel(archives, tmp_path, capsysbinary):
    folder, packed = archives
    out = tmp_path / "catalog.parquet"
    assert run(capsysbinary, "index", folder, "-o", out) == (0, f"indexed 2 of 2 archives read; 6 files in {out}\n".encode(),
                                                             b"")
    expected = sorted((row for archive, files in packed.items() for row in expected_rows(archive, files)),
                      key=lambda row: (row["archive"], row["name"]))
    assert catalogue(out) == expected
    assert expected[0]["SeriesDescription"] == "Thorax 1.0 B31f" and expected[-1]["Modality"] is None
    # The damaged tile held every slice: the catalogue read them all, restoring fails.
    assert run(capsysbinary, "cat", folder / "ct.qvd", "1.2.840.1/02.dcm")[0] == 1
    row = next(row for row in expected if row["Modality"] == "MR")
    assert run(capsysbinary, "cat", row["archive"], row["name"])[1] == dict(packed[folder / "deeper" / "whole.qvd"])[
        row["name"]]


def test_update_reads_only_the_archives_not_yet_in_the_catalogue(archives, tmp_path, capsys):
    folder, packed = archives
    out = tmp_path / "catalog.parquet"
    assert run(capsys, "index", folder / "ct.qvd", "-o", out)[0] == 0
    (folder / "ct.qvd").write_bytes(b"gone")  # never read again by --update
    status, printed, _ = run(capsys, "index", folder, "-o", out, "--update")
    assert (status, printed) == (0, f"indexed 1 of 1 archives read; 6 files in {out}\n")
    assert catalogue(out) == sorted((row for archive, files in packed.items() for row in expected_rows(archive, files)),
                                    key=lambda row: (row["archive"], row["name"]))
    assert run(capsys, "index", folder, "-o", out) == (1, "", f"qelvo: error: {out}: already exists (use --force to "
                                                            "overwrite)\n")
    (tmp_path / "not.parquet").write_text("text")
    assert run(capsys, "index", folder, "-o", tmp_path / "not.parquet", "--update")[2].startswith(
        f"qelvo: error: {tmp_path / 'not.parquet'}: not a catalogue (")
    assert run(capsys, "index", folder, "-o", out, "--update", "--force")[0] == 2  # a usage error
    status, printed, told = run(capsys, "index", folder, "-o", out, "--force")
    assert (status, printed) == (1, f"indexed 1 of 2 archives read; 2 files in {out}\n")
    assert told == f"qelvo: not indexed: {folder / 'ct.qvd'}: not a Qelvo DICOM archive\n"
    assert {row["archive"] for row in catalogue(out)} == {str(folder / "deeper" / "whole.qvd")}


def test_headers_are_each_file_up_to_its_pixel_data_in_table_order(archives, tmp_path):
    folder, packed = archives
    first_version = tmp_path / "version1.qvd"  # one metadata frame for every stack
    files = series("1.2.840.3", 2) + series("1.2.840.4", 3, rows=20)
    first_version.write_bytes(qelvo.pack_dicom(files, archive_version=1)[0])
    same_name = tmp_path / "same-name.qvd"  # two files of one name, in two stacks, and one stored whole
    twice = [("same.dcm", contents) for _, contents in series("1.2.840.5", 1) + series("1.2.840.6", 1, rows=20)]
    same_name.write_bytes(qelvo.pack_dicom(twice + [("same.dcm", b"text")])[0])
    for archive, files in [*packed.items(), (first_version, files), (same_name, twice + [("same.dcm", b"text")])]:
        with qelvo.open_archive(archive) as opened:
            headers = opened.headers()
        expected = []
        for name, contents in files:
            cut = contents.find(b"\xe0\x7f\x10\x00OW")  # Pixel Data's tag, VR, 2 reserved bytes and length
            expected.append((name, contents[:cut + 12] if cut > 0 else contents, None))
        assert headers == expected, archive


def test_a_value_that_does_not_parse_is_null_and_costs_no_other_attribute():
    good = dicom_file(np.zeros((4, 6), np.uint16), instance=7, attributes={"PatientID": "P-9"})
    at = good.find(b"\x20\x00\x13\x00IS\x02\x007 ")  # InstanceNumber "7 "
    bad = good[:at + 8] + b"x " + good[at + 10:]
    assert _catalog.attributes(good, pydicom) | {"SOPInstanceUID": None} == dict.fromkeys(ATTRIBUTES) | {
        "PatientID": "P-9", "SeriesInstanceUID": "1.2.3.4", "Modality": "CT", "InstanceNumber": 7, "Rows": 4,
        "Columns": 6}
    assert _catalog.attributes(bad, pydicom) == _catalog.attributes(good, pydicom) | {"InstanceNumber": None}
    assert _catalog.attributes(b"not DICOM", pydicom) == dict.fromkeys(ATTRIBUTES)
