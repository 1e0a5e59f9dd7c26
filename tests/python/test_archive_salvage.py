"""archive_entries / restore_entries (listing and salvaging damaged archives)."""

import hashlib
import struct

import numpy as np
import pytest

import qelvo

pytest.importorskip("pydicom")
from dicom_fixtures import dicom_file  # noqa: E402


def ramp(rows, columns, offset):
    return ((np.indices((rows, columns)).sum(axis=0) * 5 + offset) % 3000).astype(np.uint16)


def two_series():
    """Two series of two slices each (two stacks), with a stored file between them."""
    files = [(f"a/{z}.dcm", dicom_file(ramp(10, 12, z), series="1.1", position=(0, 0, z))) for z in (1, 0)]
    files.append(("readme.txt", b"kept whole " * 30))
    files += [(f"b/{z}.dcm", dicom_file(ramp(9, 7, 50 + z), series="2.2", position=(0, 0, z))) for z in (0, 1)]
    return files


def sections(archive):
    """The stack table, the metadata section and the stored section, as (offset, length)."""
    fields = struct.unpack_from("<IHHIIQQQQQQ", archive, 0)
    stacks = fields[4]
    table = [struct.unpack_from("<QQ", archive, 72 + 16 * k) for k in range(stacks)]
    return table, (fields[7], fields[8]), (fields[9], fields[10])


def flip(archive, offset):
    damaged = bytearray(archive)
    damaged[offset] ^= 0x5A
    return bytes(damaged)


def test_entries_list_what_was_packed():
    files = two_series()
    archive, report = qelvo.pack_dicom(files)
    entries = qelvo.archive_entries(archive)
    assert [list(e) for e in entries] == [["index", "name", "size", "sha256", "stack"]] * len(files)
    assert [(e["index"], e["name"], e["size"], e["sha256"]) for e in entries] == [
        (i, name, len(data), hashlib.sha256(data).hexdigest()) for i, (name, data) in enumerate(files)
    ]
    stacks = [e["stack"] for e in entries]
    assert stacks[2] is None and report["stacks"] == 2
    assert stacks[0] == stacks[1] != stacks[3] == stacks[4]
    assert qelvo.archive_entries(archive, models=None) == entries
    assert qelvo.archive_entries(qelvo.pack_dicom([])[0]) == []


def test_an_intact_archive_restores_entry_by_entry():
    files = two_series()
    archive, _ = qelvo.pack_dicom(files)
    assert qelvo.restore_entries(archive) == [(name, data, None) for name, data in files]


def test_a_damaged_archive_gives_back_its_intact_files_and_names_the_others():
    files = two_series()
    archive, _ = qelvo.pack_dicom(files)
    stacks, metadata, stored = sections(archive)
    stack_b = qelvo.archive_entries(archive)[3]["stack"]
    offset, length = stacks[stack_b]
    cases = {
        "one stack": (flip(archive, offset + length - 3), {"b/0.dcm", "b/1.dcm"}),
        "metadata": (flip(archive, metadata[0] + metadata[1] // 2), {"a/1.dcm", "a/0.dcm", "b/0.dcm", "b/1.dcm"}),
        "stored file": (flip(archive, stored[0] + stored[1] - 5), {"readme.txt"}),
    }
    for case, (damaged, lost) in cases.items():
        with pytest.raises(RuntimeError):
            qelvo.unpack_dicom(damaged)
        assert qelvo.archive_entries(damaged) == qelvo.archive_entries(archive), case
        outcomes = qelvo.restore_entries(damaged)
        assert [name for name, _, _ in outcomes] == [name for name, _ in files], case
        for (name, contents, error), (_, data) in zip(outcomes, files):
            if name in lost:
                assert contents is None and isinstance(error, str) and error and "\n" not in error, (case, name)
            else:
                assert (contents, error) == (data, None), (case, name)
    # A damaged stack is named in each of its files' reasons; unpack_dicom reports the codec's own text.
    stack_errors = {error for _, _, error in qelvo.restore_entries(cases["one stack"][0]) if error}
    assert len(stack_errors) == 1
    prefix, codec_text = stack_errors.pop().split(": ", 1)
    assert prefix == f"stack {stack_b}"
    # ... and still does when earlier files are damaged too: stacks are checked first.
    for damaged in (cases["one stack"][0], flip(cases["one stack"][0], metadata[0] + metadata[1] // 2)):
        with pytest.raises(RuntimeError, match=f"^{codec_text}$"):
            qelvo.unpack_dicom(damaged)


def test_unreadable_tables_raise():
    archive, _ = qelvo.pack_dicom(two_series())
    damaged_table = flip(archive, struct.unpack_from("<Q", archive, 16)[0] + 10)  # inside the instance table
    for function in (qelvo.archive_entries, qelvo.restore_entries):
        with pytest.raises(RuntimeError, match="^not a Qelvo DICOM archive$"):
            function(b"abc")
        with pytest.raises(RuntimeError, match="^corrupt archive: instance table checksum mismatch$"):
            function(damaged_table)
        with pytest.raises(TypeError, match="data"):
            function(bytearray(archive))
        with pytest.raises(TypeError, match="models"):
            function(archive, models=3)
