"""Archives written by earlier packers (tests/python/history/archives/) restore byte for byte: the
reader of every archive version stays, and a change in transcoding or in CharLS that regenerated a
compressed frame differently would fail here."""

import csv
import hashlib
from pathlib import Path

import pytest

import qelvo

HISTORY = Path(__file__).resolve().parent / "history" / "archives"


def expected_files(archive_name):
    with open(HISTORY / "files.tsv", newline="") as table:
        return [(row["name"], int(row["size"]), row["sha256"])
                for row in csv.DictReader(table, delimiter="\t") if row["archive"] == archive_name]


@pytest.mark.parametrize(
    "archive_name, version", [("format1.qvd", 1), ("format2.qvd", 2), ("format3_rle_listed.qvd", 3)]
)
def test_an_archive_of_an_earlier_format_restores_byte_for_byte(archive_name, version):
    data = (HISTORY / archive_name).read_bytes()
    assert data[4] == version
    expected = expected_files(archive_name)
    restored = qelvo.unpack_dicom(data)
    assert [(name, len(contents), hashlib.sha256(contents).hexdigest()) for name, contents in restored] == expected
    assert [(name, error) for name, _, error in qelvo.restore_entries(data)] == [(name, None) for name, _, _ in expected]
