"""Version 3 archives: every byte outside the tile streams and stored frames kept twice, the section
map, and what verify, unpack --keep-going and repair make of damage the second copy covers."""

import json
from pathlib import Path

import pytest

import qelvo

from test_archive_history import expected_files
from test_cli import run, tree, write_series_tree

HISTORY = Path(__file__).resolve().parent / "history" / "archives"


def flipped(data, offset):
    damaged = bytearray(data)
    damaged[offset] ^= 0x5A
    return bytes(damaged)


@pytest.fixture
def packed(capsys, tmp_path):
    """A tree of two studies packed by the command line, and the archive's bytes."""
    root = tmp_path / "in"
    write_series_tree(root)
    archive = tmp_path / "a.qvd"
    assert run(capsys, "pack", root, "-o", archive, "-q")[0] == 0
    return root, archive


def test_the_section_map_covers_every_byte_once(capsys, packed):
    _, archive = packed
    data = archive.read_bytes()
    status, out, _ = run(capsys, "info", "--layout", "--json", archive)
    assert status == 0
    layout = json.loads(out)
    assert layout["version"] == 3 and layout["size"] == len(data)
    sections = layout["sections"]
    assert [s["offset"] for s in sections] == [0] + [s["offset"] + s["length"] for s in sections[:-1]]
    assert sections[-1]["offset"] + sections[-1]["length"] == len(data)
    assert "unused" not in {s["kind"] for s in sections}
    names = {entry["name"] for entry in qelvo.archive_entries(data)}
    in_bulk = [name for s in sections if s["kind"] in ("tile", "stored") for name in s["files"]]
    assert set(in_bulk) == names  # every file has its bytes in a tile or a stored frame
    assert all(s["kind"] != "tile" or ({"stack", "tile"} <= set(s)) for s in sections)
    # Every version has a map; the text form names each kind.
    first = qelvo.archive_layout((HISTORY / "format2.qvd").read_bytes())
    assert first["version"] == 2 and first["damage"] == [] and first["trailing_bytes"] == 0
    assert sum(s["length"] for s in first["sections"]) == first["size"]
    status, out, _ = run(capsys, "info", "--layout", archive)
    assert status == 0 and "directory_copy" in out and "footer" in out


def test_damage_a_copy_covers_costs_no_file_and_verify_says_so(capsys, tmp_path, packed):
    root, archive = packed
    data = archive.read_bytes()
    sections = qelvo.archive_layout(data)["sections"]
    first_of = {kind: next(s for s in sections if s["kind"] == kind)
                for kind in ("header", "stack_table", "instance_table", "metadata", "stack_head",
                             "instance_table_copy", "metadata_copy", "directory_copy", "footer")}
    for kind, section in first_of.items():
        damaged = flipped(data, section["offset"] + section["length"] // 2)
        assert qelvo.unpack_dicom(damaged) == qelvo.unpack_dicom(data), kind
        assert all(error is None for _, _, error in qelvo.restore_entries(damaged)), kind
        damage = qelvo.archive_layout(damaged)["damage"]
        assert damage and all(d["covered"] for d in damage), kind
        assert {d["copy"] for d in damage} == {"trailing" if kind.endswith(("_copy", "footer")) else "leading"}, kind
        bad = tmp_path / f"{kind}.qvd"
        bad.write_bytes(damaged)
        status, out, _ = run(capsys, "verify", bad)
        assert status == 1 and "FAILED" in out and "every file is still recoverable" in out, kind
        status, _, _ = run(capsys, "unpack", bad, "-o", tmp_path / f"out-{kind}", "-q")
        assert status == 0 and tree(tmp_path / f"out-{kind}") == tree(root), kind
        # repair writes a sound archive of the same files
        repaired = tmp_path / f"{kind}-repaired.qvd"
        assert run(capsys, "repair", bad, "-o", repaired, "-q")[0] == 0, kind
        assert qelvo.archive_layout(repaired.read_bytes())["damage"] == []
        assert qelvo.unpack_dicom(repaired.read_bytes()) == qelvo.unpack_dicom(data), kind


@pytest.mark.parametrize("version", [3, 1])
def test_bytes_after_the_end_fail_verify(capsys, tmp_path, packed, version):
    """An archive written twice in a row, or with anything appended, whatever its version."""
    _, archive = packed
    data, _ = qelvo.pack_dicom(qelvo.unpack_dicom(archive.read_bytes()), archive_version=version)
    for extra in (data, b"\0"):
        appended = tmp_path / "appended.qvd"
        appended.write_bytes(data + extra)
        assert qelvo.unpack_dicom(appended.read_bytes()) == qelvo.unpack_dicom(data)
        status, out, _ = run(capsys, "verify", appended)
        assert status == 1 and f"{len(extra)} bytes after the end of the archive" in out, version
    assert run(capsys, "verify", archive)[0] == 0


def test_repair_names_the_files_it_could_not_prove(capsys, tmp_path, packed):
    _, archive = packed
    data = archive.read_bytes()
    tile = next(s for s in qelvo.archive_layout(data)["sections"] if s["kind"] == "tile")
    bad = tmp_path / "bad.qvd"
    bad.write_bytes(flipped(data, tile["offset"] + tile["length"] - 3))
    status, out, err = run(capsys, "repair", bad, "-o", tmp_path / "new.qvd")
    assert status == 1
    lost = [line.split(": ")[2] for line in err.splitlines()]
    assert sorted(lost) == sorted(tile["files"])
    kept = qelvo.unpack_dicom((tmp_path / "new.qvd").read_bytes())
    assert [name for name, _ in kept] == [name for name, _ in qelvo.unpack_dicom(data) if name not in tile["files"]]
    assert out == f"repaired: {len(kept)} of {len(kept) + len(lost)} files in {tmp_path / 'new.qvd'}\n"


def test_a_cut_trailer_and_a_damaged_first_header_each_cost_nothing(capsys, tmp_path, packed):
    _, archive = packed
    data = archive.read_bytes()
    sections = qelvo.archive_layout(data)["sections"]
    trailer = next(s["offset"] for s in sections if s["kind"].endswith("_copy"))
    for damaged in (data[:trailer], flipped(data, 0), flipped(data, 4)):
        assert qelvo.unpack_dicom(damaged) == qelvo.unpack_dicom(data)
        path = tmp_path / "damaged.qvd"
        path.write_bytes(damaged)
        status, out, _ = run(capsys, "verify", path)
        assert status == 1 and "every file is still recoverable" in out


def test_version_1_is_written_as_it_always_was():
    """The history archive of version 1, packed again from its files, is byte for byte the same."""
    restored = qelvo.unpack_dicom((HISTORY / "format1.qvd").read_bytes())
    assert len(restored) == len(expected_files("format1.qvd"))
    again, _ = qelvo.pack_dicom(restored, archive_version=1)
    assert again == (HISTORY / "format1.qvd").read_bytes()
    assert qelvo.pack_dicom(restored)[0][4] == 3
