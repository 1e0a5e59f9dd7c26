"""archive_entries / restore_entries (listing and salvaging damaged or cut-short archives, and
restoring chosen files), and decode of chosen slices."""

import hashlib
import struct

import numpy as np
import pytest

import qelvo
from qelvo import cli

pytest.importorskip("pydicom")
from dicom_fixtures import dicom_file  # noqa: E402
from golden_cases import TEST_MODELS  # noqa: E402


def ramp(rows, columns, offset):
    return ((np.indices((rows, columns)).sum(axis=0) * 5 + offset) % 3000).astype(np.uint16)


def two_series():
    """Two series of two slices each (two stacks), with a stored file between them. Their UIDs are
    fixed, so that a flip in the metadata frame lands on the same byte of it every time."""
    files = [(f"a/{z}.dcm", dicom_file(ramp(10, 12, z), series="1.1", position=(0, 0, z), sop_uid=f"1.1.{z}"))
             for z in (1, 0)]
    files.append(("readme.txt", b"kept whole " * 30))
    files += [(f"b/{z}.dcm", dicom_file(ramp(9, 7, 50 + z), series="2.2", position=(0, 0, z), sop_uid=f"2.2.{z}"))
              for z in (0, 1)]
    return files


def sections(archive):
    """The stack table, the metadata section and the stored section, as (offset, length), of a
    version 1 archive, whose single copies show what damage costs where nothing covers it."""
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
    assert [list(e) for e in entries] == [["index", "name", "size", "sha256", "stack", "transcoded"]] * len(files)
    assert {e["transcoded"] for e in entries} == {None}
    assert [(e["index"], e["name"], e["size"], e["sha256"]) for e in entries] == [
        (i, name, len(data), hashlib.sha256(data).hexdigest()) for i, (name, data) in enumerate(files)
    ]
    stacks = [e["stack"] for e in entries]
    assert stacks[2] is None and report["stacks"] == 2
    assert stacks[0] == stacks[1] != stacks[3] == stacks[4]
    assert qelvo.archive_entries(archive, models=None) == entries
    with pytest.warns(DeprecationWarning, match="^archive_entries: 'models' is not used"):
        assert qelvo.archive_entries(archive, models=TEST_MODELS) == entries
    assert qelvo.archive_entries(qelvo.pack_dicom([])[0]) == []


def test_an_intact_archive_restores_entry_by_entry():
    files = two_series()
    archive, _ = qelvo.pack_dicom(files)
    assert qelvo.restore_entries(archive) == [(name, data, None) for name, data in files]


def test_a_damaged_archive_gives_back_its_intact_files_and_names_the_others():
    files = two_series()
    archive, _ = qelvo.pack_dicom(files, archive_version=1)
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
    # A damaged tile is named, with the stack and the file's slices, in each of its files' reasons;
    # unpack_dicom reports the codec's own text.
    reasons = [error for _, _, error in qelvo.restore_entries(cases["one stack"][0]) if error]
    assert len(reasons) == 2
    codec_texts = set()
    for reason, slice_ in zip(reasons, (0, 1)):
        prefix, codec_text = reason.split(": ", 1)
        assert prefix == f"stack {stack_b}, tile 0 (the file's slices {slice_}-{slice_} of the stack)"
        codec_texts.add(codec_text)
    (codec_text,) = codec_texts
    # ... and still does when earlier files are damaged too: stacks are checked first.
    for damaged in (cases["one stack"][0], flip(cases["one stack"][0], metadata[0] + metadata[1] // 2)):
        with pytest.raises(RuntimeError, match=f"^{codec_text}$"):
            qelvo.unpack_dicom(damaged)


_WORDS = [b"alpha ", b"beta ", b"gamma ", b"delta ", b"omega ", b"kappa ", b"sigma ", b"theta "]


def long_series(count=40, padding=0):
    """One series of `count` 8x8 slices: one stack of two tiles (slabs of 32 slices). With
    `padding`, each file ends with that many bytes of compressible trailing padding, so that the
    metadata frame spans several zstd blocks."""
    files = []
    for z in range(count):
        data = dicom_file(ramp(8, 8, z), series="3.3", position=(0, 0, z), sop_uid=f"1.2.3.{z}")
        if padding:
            rng = np.random.default_rng(z)
            pad = b"".join(_WORDS[i] for i in rng.integers(0, len(_WORDS), padding // 5))[:padding]
            data += b"\xfc\xff\xfc\xffOB\x00\x00" + struct.pack("<I", len(pad)) + pad
        files.append((f"s/{z:02}.dcm", data))
    return files


def restored_names(outcomes):
    return [name for name, contents, _ in outcomes if contents is not None]


def test_a_damaged_tile_costs_only_the_files_with_slices_in_it():
    files = long_series()
    archive, _ = qelvo.pack_dicom(files, archive_version=1)
    (offset, length), = sections(archive)[0]
    outcomes = qelvo.restore_entries(flip(archive, offset + length - 2))  # inside the last tile's stream
    assert restored_names(outcomes) == [name for name, _ in files[:32]]
    assert all((contents, error) == (data, None) for (_, contents, error), (_, data) in zip(outcomes[:32], files))
    for z, (_, contents, error) in enumerate(outcomes[32:], 32):
        assert contents is None and error.startswith(f"stack 0, tile 1 (the file's slices {z}-{z} of the stack): ")


def test_a_cut_short_archive_gives_back_what_lies_before_the_cut():
    files = long_series() + [("notes.txt", b"stored whole " * 40)]
    archive, _ = qelvo.pack_dicom(files, archive_version=1)
    (offset, length), = sections(archive)[0]  # the stack is the archive's last section
    # Cut inside the second tile's stream: the first tile's 32 files and the stored file survive.
    outcomes = qelvo.restore_entries(archive[: offset + length - 10])
    assert restored_names(outcomes) == [name for name, _ in files[:32]] + ["notes.txt"]
    assert all(error.endswith("container is truncated") for _, contents, error in outcomes[32:40])
    # Cut inside the stack's own header: every coded file fails, the stored one still comes back.
    outcomes = qelvo.restore_entries(archive[: offset + 20])
    assert restored_names(outcomes) == ["notes.txt"]
    assert {error.split(": ")[0] for _, contents, error in outcomes if contents is None} == {"stack 0"}
    # What comes back comes with what the strict reader refuses the archive for.
    assert outcomes[-1][2] == "corrupt archive: section outside the archive"
    # Cut inside the stored section: nothing after its start is whole, the stack is gone too.
    _, _, stored = sections(archive)
    outcomes = qelvo.restore_entries(archive[: stored[0] + 3])
    assert restored_names(outcomes) == []
    with pytest.raises(RuntimeError, match="section outside the archive"):
        qelvo.unpack_dicom(archive[:-1])


def test_a_damaged_metadata_frame_gives_back_the_pieces_before_the_damage():
    files = long_series(padding=6000)  # about 240 KB of metadata pieces: two zstd blocks
    archive, _ = qelvo.pack_dicom(files, archive_version=1)
    _, (offset, length), _ = sections(archive)
    outcomes = qelvo.restore_entries(flip(archive, offset + length * 3 // 4))  # in the second block
    kept = restored_names(outcomes)
    assert kept[:10] == [name for name, _ in files[:10]] and len(kept) < len(files)
    assert all(contents == data for (_, contents, _), (_, data) in zip(outcomes, files) if contents is not None)
    assert "zstd: Data corruption detected" in {error for _, contents, error in outcomes if contents is None}


def test_a_damaged_instance_table_still_yields_the_entries_that_parse():
    files = two_series()
    archive, _ = qelvo.pack_dicom(files, archive_version=1)
    table = struct.unpack_from("<Q", archive, 16)[0]
    first_entry = 42 + len(files[0][0].encode()) + 1 + 54  # the first coded entry's length
    # The size of entry 1 damaged: that file alone fails its proof; the others come back, but a
    # name read from a table that fails its checksum is not proved, and each says so.
    outcomes = qelvo.restore_entries(flip(archive, table + first_entry))
    assert [contents is None for _, contents, _ in outcomes] == [False, True, False, False, False]
    assert outcomes[1][2] == "instance 1 does not match its SHA-256"
    assert {error for _, contents, error in outcomes if contents} == {UNPROVED_NAME}
    # The name length of entry 1 damaged: it and every entry after it cannot be read.
    outcomes = qelvo.restore_entries(flip(archive, table + first_entry + 41))
    assert outcomes[0] == (files[0][0], files[0][1], UNPROVED_NAME)
    assert [(name, contents) for name, contents, _ in outcomes[1:]] == [(None, None)] * 4
    assert outcomes[1][2].startswith("instance table entry 1 cannot be read: corrupt archive: ")
    with pytest.raises(RuntimeError, match="^corrupt archive: instance table checksum mismatch$"):
        qelvo.unpack_dicom(flip(archive, table + first_entry))


UNPROVED_NAME = "corrupt archive: instance table checksum mismatch; name not proved"


def test_a_damaged_name_is_given_back_only_with_a_reason(tmp_path, capsys):
    files = [(f"ser/{c}.dcm", dicom_file(ramp(8, 8, z), series="4.4", position=(0, 0, z), sop_uid=f"4.4.{z}"))
             for z, c in enumerate("abc")]
    archive, _ = qelvo.pack_dicom(files, archive_version=1)
    at = archive.index(b"ser/a.dcm") + 7
    damaged = archive[:at] + b"&" + archive[at + 1:]  # ser/a.d&m
    outcomes = qelvo.restore_entries(damaged)
    assert outcomes[0] == ("ser/a.d&m", files[0][1], UNPROVED_NAME)
    assert outcomes[1:] == [(name, data, UNPROVED_NAME) for name, data in files[1:]]
    # The command line restores the proved bytes under the names it has, names each file whose
    # name is not proved, and fails; without --keep-going it refuses as unpack_dicom does.
    path = tmp_path / "a.qvd"
    path.write_bytes(damaged)
    assert cli.main(["unpack", str(path), "-o", str(tmp_path / "out"), "--keep-going"]) == 1
    out, err = capsys.readouterr()
    assert f"qelvo: restored, but {UNPROVED_NAME}: ser/a.d&m" in err.splitlines()
    assert "restored 3 of 3 files" in out and "3 of them through damage" in out
    assert (tmp_path / "out" / "ser" / "a.d&m").read_bytes() == files[0][1]
    assert cli.main(["unpack", str(path), "-o", str(tmp_path / "strict")]) == 1
    assert "instance table checksum mismatch" in capsys.readouterr().err
    assert cli.main(["verify", str(path), "-v"]) == 1
    out = capsys.readouterr().out
    assert f"  ser/a.d&m: restored, but {UNPROVED_NAME}" in out
    # repair keeps the proved files in a sound archive, but fails while a name is not proved.
    assert cli.main(["repair", str(path), "-o", str(tmp_path / "repaired.qvd")]) == 1
    assert f"qelvo: recovered, but {UNPROVED_NAME}: ser/a.d&m" in capsys.readouterr().err
    assert [data for _, data in qelvo.unpack_dicom((tmp_path / "repaired.qvd").read_bytes())] == [d for _, d in files]


def test_the_readers_agree_on_every_byte_of_a_container_header(tmp_path):
    """Every byte of a version 1 stack's container header flipped in turn: unpack_dicom refuses,
    and restore_entries gives no file of the stack back without a reason, nor does verify pass."""
    files = long_series(count=4)
    archive, _ = qelvo.pack_dicom(files, archive_version=1)
    (head,) = [s for s in qelvo.archive_layout(archive)["sections"] if s["kind"] == "stack_head"]
    path = tmp_path / "a.qvd"
    for at in range(head["offset"], head["offset"] + head["length"]):
        damaged = flip(archive, at)
        with pytest.raises(qelvo.ArchiveError):
            qelvo.unpack_dicom(damaged)
        outcomes = qelvo.restore_entries(damaged)
        assert all(error for _, _, error in outcomes), at - head["offset"]
        assert all(contents == data for (_, contents, _), (_, data) in zip(outcomes, files) if contents), at
        path.write_bytes(damaged)
        assert cli.main(["verify", "-q", str(path)]) == 1, at - head["offset"]


def test_chosen_files_are_restored_alone():
    files = long_series() + [("notes.txt", b"x" * 100), ("s/05.dcm", b"a second file of that name")]
    archive, _ = qelvo.pack_dicom(files, archive_version=1)
    everything = qelvo.restore_entries(archive)
    cases = [
        (["s/33.dcm"], [33]),
        (["notes.txt", "s/00.dcm"], [0, 40]),  # in archive order whatever the order asked
        (("s/05.dcm",), [5, 41]),  # every file of a name
        (iter(["s/31.dcm", "s/32.dcm", "s/31.dcm"]), [31, 32]),
        ([], []),
    ]
    for names, indices in cases:
        assert qelvo.restore_entries(archive, names=names) == [everything[i] for i in indices], names
    # A damaged tile that the chosen file does not need is not decoded, so it costs nothing.
    (offset, length), = sections(archive)[0]
    damaged = flip(archive, offset + length - 2)
    assert qelvo.restore_entries(damaged, names=["s/03.dcm"]) == [everything[3]]
    with pytest.raises(KeyError, match="missing.dcm"):
        qelvo.restore_entries(archive, names=["s/00.dcm", "missing.dcm"])
    with pytest.raises(TypeError, match="names"):
        qelvo.restore_entries(archive, names="s/00.dcm")
    with pytest.raises(TypeError, match="names"):
        qelvo.restore_entries(archive, names=[3])


def test_unreadable_headers_raise():
    archive, _ = qelvo.pack_dicom(two_series(), archive_version=1)
    damaged_table = flip(archive, struct.unpack_from("<Q", archive, 16)[0] + 10)  # inside the instance table
    with pytest.raises(RuntimeError, match="^corrupt archive: instance table checksum mismatch$"):
        qelvo.archive_entries(damaged_table)
    for function in (qelvo.archive_entries, qelvo.restore_entries):
        with pytest.raises(RuntimeError, match="^not a Qelvo DICOM archive$"):
            function(b"abc")
        with pytest.raises(RuntimeError, match="^unsupported archive: archive version 4$"):
            function(archive[:4] + b"\x04" + archive[5:])
        with pytest.raises(TypeError, match="data"):
            function(bytearray(archive))
        with pytest.raises(TypeError, match="models"):
            function(archive, models=3)


def test_chosen_slices_decode_alone():
    volume = (np.arange(70 * 5 * 6) % 4001).astype(np.int16).reshape(70, 5, 6)
    data = qelvo.encode(volume, slab=16, stripe=3)
    for start, stop in [(0, 70), (0, 1), (15, 17), (16, 32), (40, 41), (69, 70), (5, 66)]:
        part = qelvo.decode(data, slices=(start, stop))
        assert part.dtype == volume.dtype and np.array_equal(part, volume[start:stop]), (start, stop)
    for bad in [(3, 3), (5, 2), (0, 71), (70, 71)]:
        with pytest.raises(ValueError, match="slices"):
            qelvo.decode(data, slices=bad)
    for bad in [(1,), [0, 2], 5, (0, -1)]:
        with pytest.raises((TypeError, OverflowError), match="slices"):
            qelvo.decode(data, slices=bad)
    # Only the tiles of the slices asked for are read: damage in the last tile's stream spares
    # the first slices and is found in the last.
    damaged = flip(data, len(data) - 1)
    assert np.array_equal(qelvo.decode(damaged, slices=(0, 16)), volume[:16])
    with pytest.raises(ValueError, match="tile"):
        qelvo.decode(damaged, slices=(60, 70))
