"""The `qelvo` command line: pack, info, verify, unpack on real and constructed DICOM trees,
refusal of unsafe archived names, overwrite refusal, exit codes, atomic writes."""

import io
import os
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import qelvo
import corpus
from dicom_fixtures import dicom_file
from qelvo import _files
from qelvo.cli import main

pydicom = pytest.importorskip("pydicom")

CORPUS = corpus.DICOM


def run(capsys, *args):
    """Runs the command line in this process: (exit status, stdout, stderr)."""
    status = main([str(arg) for arg in args])
    out, err = capsys.readouterr()
    return status, out, err


def write_series_tree(root):
    """Two studies holding three series of three CT slices, in nested folders, plus a file that
    is not DICOM. Returns {series UID: study UID}."""
    series = {"1.2.826.1.1": "1.2.826.1", "1.2.826.1.2": "1.2.826.1", "1.2.826.2.1": "1.2.826.2"}
    for number, (series_uid, study_uid) in enumerate(series.items()):
        folder = root / f"study{study_uid[-1]}" / f"series{number}"
        folder.mkdir(parents=True)
        for z in range(3):
            pixels = ((np.indices((12, 10)).sum(axis=0) * (z + 3) + 100 * number) % 1000).astype(np.uint16)
            data = pydicom.dcmread(io.BytesIO(dicom_file(pixels, series=series_uid, instance=z, position=(0, 0, z))))
            data.StudyInstanceUID = study_uid
            data.save_as(folder / f"{z:04d}.dcm", enforce_file_format=True)
    (root / "README.txt").write_text("not a DICOM file\n")
    return series


def tree(root):
    return {path.relative_to(root).as_posix(): path.read_bytes() for path in sorted(root.rglob("*")) if path.is_file()}


def check_split(capsys, tmp_path, split, archives, *options):
    """Packs the series tree of tmp_path/in with --split into tmp_path/out: one archive per group
    (and one for the file that is not DICOM), each holding its group's files byte for byte."""
    series = write_series_tree(tmp_path / "in")
    status, out, _ = run(capsys, "pack", tmp_path / "in", "--split", split, "-o", tmp_path / "out", *options)
    assert status == 0 and f"{archives + 1} archives in" in out
    expected = {f"unknown-{split}.qvd": ["README.txt"]}
    for number, (series_uid, study_uid) in enumerate(series.items()):
        uid = series_uid if split == "series" else study_uid
        expected.setdefault(f"{uid}.qvd", []).extend(f"study{study_uid[-1]}/series{number}/{z:04d}.dcm" for z in range(3))
    original, restored = tree(tmp_path / "in"), {}
    for archive in sorted((tmp_path / "out").iterdir()):
        files = qelvo.unpack_dicom(archive.read_bytes())
        restored[archive.name] = [name for name, _ in files]
        assert all(contents == original[name] for name, contents in files)
    assert restored == expected


@pytest.mark.parametrize("split, archives", [("series", 3), ("study", 2)])
def test_pack_split_in_local_processes_writes_one_archive_per_group(capsys, tmp_path, split, archives):
    check_split(capsys, tmp_path, split, archives, "--jobs", "2")


SOURCES = [
    pytest.param("pydicom tree", id="pydicom-tree"),
    pytest.param("corpus", id="corpus", marks=pytest.mark.skipif(not CORPUS.is_dir(), reason="no DICOM corpus")),
]


@pytest.mark.parametrize("source", SOURCES)
def test_pack_info_verify_unpack_gives_the_tree_back(capsys, tmp_path, source):
    if source == "corpus":
        root = CORPUS
    else:
        root = tmp_path / "in"
        write_series_tree(root)
    original = tree(root)
    archive = tmp_path / "a.qvd"

    status, out, _ = run(capsys, "pack", root, "-o", archive)
    assert status == 0 and f"files         {len(original)}\n" in out
    assert "ratio" in out and "stored whole" in out

    status, out, _ = run(capsys, "info", archive)
    entries = qelvo.archive_entries(archive.read_bytes())
    coded = sum(entry["stack"] is not None for entry in entries)
    assert status == 0 and out.startswith(
        f"kind    Qelvo DICOM archive\nfiles   {len(original)} ({coded} coded, {len(original) - coded} stored whole)\n"
    )
    listing = [line.split() for line in out.splitlines()[6:]]
    assert listing == [
        [entry["name"], str(len(original[entry["name"]]))] + (["whole"] if entry["stack"] is None else ["in", "stack", str(entry["stack"])])
        for entry in entries
    ]

    status, out, _ = run(capsys, "verify", archive)
    assert status == 0 and out.startswith(f"{archive}: OK: {len(original)} files, ")
    assert out.endswith(", every one proved by its SHA-256\n") and out.count("\n") == 1

    status, _, _ = run(capsys, "unpack", archive, "-o", tmp_path / "out")
    assert status == 0
    assert tree(tmp_path / "out") == original


def pacs_export(root):
    """A PACS export as it comes: every series folder holds the same file names."""
    for number, folder in enumerate(["ct_head", "mr_fmri"]):
        (root / folder).mkdir(parents=True)
        for z in range(2):
            pixels = (np.indices((8, 6)).sum(axis=0) * (z + 2) + 50 * number).astype(np.uint16)
            data = dicom_file(pixels, series=f"1.2.826.9.{number}", instance=z, position=(0, 0, z))
            (root / folder / f"IM{z:04d}.dcm").write_bytes(data)
    return root


NAMING_CASES = {
    "one folder: relative to it": (["export"], ["ct_head/IM0000.dcm", "ct_head/IM0001.dcm", "mr_fmri/IM0000.dcm", "mr_fmri/IM0001.dcm"]),
    "several folders: each folder's own name first": (["export/ct_head", "export/mr_fmri"], ["ct_head/IM0000.dcm", "ct_head/IM0001.dcm", "mr_fmri/IM0000.dcm", "mr_fmri/IM0001.dcm"]),
    "a folder and a file: the file by its own name": (["export/ct_head", "export/mr_fmri/IM0001.dcm"], ["ct_head/IM0000.dcm", "ct_head/IM0001.dcm", "IM0001.dcm"]),
    "files alone: their own names": (["export/mr_fmri/IM0000.dcm", "export/ct_head/IM0001.dcm"], ["IM0000.dcm", "IM0001.dcm"]),
}


@pytest.mark.parametrize("sources, names", NAMING_CASES.values(), ids=NAMING_CASES.keys())
def test_archived_names_keep_the_files_of_several_sources_apart(capsys, tmp_path, monkeypatch, sources, names):
    pacs_export(tmp_path / "export")
    monkeypatch.chdir(tmp_path)
    assert run(capsys, "pack", *sources, "-o", "a.qvd", "-q")[0] == 0
    assert [name for name, _ in qelvo.unpack_dicom((tmp_path / "a.qvd").read_bytes())] == names
    status, out, _ = run(capsys, "pack", "--split", "series", *sources, "-o", "by-series", "--jobs", 1)
    assert status == 0, "the split packs what plain pack does"
    split_names = [name for archive in sorted((tmp_path / "by-series").iterdir())
                   for name, _ in qelvo.unpack_dicom(archive.read_bytes())]
    assert sorted(split_names) == sorted(names)


def test_only_true_duplicate_names_are_refused(capsys, tmp_path):
    export = pacs_export(tmp_path / "export")
    (tmp_path / "other" / "ct_head").mkdir(parents=True)
    (tmp_path / "other" / "ct_head" / "IM0000.dcm").write_bytes(b"another export's file")
    single = export / "ct_head" / "IM0000.dcm"
    for sources, name in [([single, single], "IM0000.dcm"),
                          ([export / "ct_head", tmp_path / "other" / "ct_head"], "ct_head/IM0000.dcm")]:
        status, _, err = run(capsys, "pack", *sources, "-o", tmp_path / "b.qvd")
        assert status == 1 and f"two sources give the name {name!r}: " in err
        assert not (tmp_path / "b.qvd").exists()
    assert "several sources are given" in run(capsys, "pack", "--help")[1].replace("\n", " ")


def test_verbose_pack_names_each_file_stored_whole_under_its_reason(capsys, tmp_path):
    root = tmp_path / "in"
    write_series_tree(root)
    first = root / "study1" / "series0" / "0000.dcm"
    (root / "cut.dcm").write_bytes(first.read_bytes()[:300])
    bare = pydicom.dcmread(first)
    del bare.PixelData
    bare.save_as(root / "bare.dcm")
    status, out, _ = run(capsys, "pack", "-v", root, "-o", tmp_path / "a.qvd")
    assert status == 0
    listing = out[: out.index("files ")]
    assert listing == (
        "stored whole, Unparsable: unexpected end of data (2):\n  README.txt\n  cut.dcm\n"
        "stored whole, NoPixelData (1):\n  bare.dcm\n"
    ), "grouped by reason without the byte offsets that differ between the two files"


def test_pack_reports_progress_per_file_and_per_stack_and_codes_with_the_models_given(capsys, tmp_path, monkeypatch):
    root = tmp_path / "in"
    write_series_tree(root)
    calls = []
    monkeypatch.setattr("qelvo.cli.Progress.__call__", lambda self, *call: calls.append(call))
    models = Path(__file__).resolve().parents[2] / "codec" / "models"
    pair = [models / "qv1-2d-h48x48.qvm", models / "qv1-3d-h48x48.qvm"]
    assert run(capsys, "pack", root, "-o", tmp_path / "a.qvd", "--models", *pair)[0] == 0
    assert [call for call in calls if call[0] == "read"] == [("read", k, 10) for k in range(1, 11)]
    assert calls[-1] == ("code", 3, 3) and ("store", 1, 1) in calls
    (tmp_path / "bad.qvm").write_bytes(b"not a model")
    status, _, err = run(capsys, "pack", root, "-o", tmp_path / "b.qvd", "--models", tmp_path / "bad.qvm", tmp_path / "bad.qvm")
    assert status == 1 and err == "qelvo: error: --models: invalid model: not a QVM1 model\n"


def test_existing_outputs_are_kept_without_force(capsys, tmp_path):
    root = tmp_path / "in"
    write_series_tree(root)
    archive = tmp_path / "a.qvd"
    archive.write_bytes(b"keep me")
    status, _, err = run(capsys, "pack", root, "-o", archive)
    assert (status, archive.read_bytes()) == (1, b"keep me")
    assert err == f"qelvo: error: {archive}: already exists (use --force to overwrite)\n"
    assert run(capsys, "pack", root, "-o", archive, "--force")[0] == 0

    out = tmp_path / "out"
    (out / "study1" / "series0").mkdir(parents=True)
    (out / "study1" / "series0" / "0001.dcm").write_bytes(b"mine")
    status, _, err = run(capsys, "unpack", archive, "-o", out)
    assert status == 1 and "0001.dcm: already exists" in err
    assert tree(out) == {"study1/series0/0001.dcm": b"mine"}, "nothing is written when one file exists"
    assert run(capsys, "unpack", archive, "-o", out, "--force")[0] == 0
    assert tree(out) == tree(root)


UNSAFE_NAMES = {
    "parent": "../evil.dcm",
    "parent inside": "a/../../evil.dcm",
    # Stays inside the folder, but would land on first.dcm's path: --force would overwrite one file with another.
    "parent staying inside": "a/../first.dcm",
    "absolute": "/tmp/qelvo-evil.dcm",
    "NUL": "evil\0.dcm",
    "drive": "C:evil.dcm",
    "backslash": "\\evil.dcm",
    "empty component": "a//evil.dcm",
}


@pytest.mark.parametrize("name", UNSAFE_NAMES.values(), ids=UNSAFE_NAMES.keys())
def test_unsafe_names_are_refused_before_anything_is_written(capsys, tmp_path, name):
    archive, _ = qelvo.pack_dicom([("first.dcm", b"harmless"), (name, b"evil")])
    (tmp_path / "a.qvd").write_bytes(archive)
    status, _, err = run(capsys, "unpack", tmp_path / "a.qvd", "-o", tmp_path / "out")
    assert status == 1 and err.startswith(f"qelvo: error: refusing to restore {name!r}: ")
    assert not (tmp_path / "out").exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.qvd"]
    assert not Path("/tmp/qelvo-evil.dcm").exists()


@pytest.mark.parametrize("name", ["link", "link/evil.dcm", "folder/evil.dcm"])
def test_names_resolving_through_a_symlink_out_of_the_folder_are_refused(capsys, tmp_path, name):
    outside, out = tmp_path / "outside", tmp_path / "out"
    outside.mkdir()
    out.mkdir()
    (outside / "victim").write_bytes(b"untouched")
    (out / "link").symlink_to(outside / "victim")
    (out / "folder").symlink_to(outside)
    archive, _ = qelvo.pack_dicom([("first.dcm", b"harmless"), (name, b"evil")])
    (tmp_path / "a.qvd").write_bytes(archive)
    status, _, err = run(capsys, "unpack", tmp_path / "a.qvd", "-o", out, "--force")
    assert status == 1 and f"refusing to restore {name!r}: it resolves outside" in err
    assert sorted(p.name for p in out.iterdir()) == ["folder", "link"]
    assert [p.name for p in outside.iterdir()] == ["victim"] and (outside / "victim").read_bytes() == b"untouched"


def test_names_the_archive_holds_twice_or_as_file_and_folder_are_refused(capsys, tmp_path):
    for files in ([("a.dcm", b"1"), ("a.dcm", b"2")], [("a", b"1"), ("a/b.dcm", b"2")]):
        (tmp_path / "a.qvd").write_bytes(qelvo.pack_dicom(files)[0])
        status, _, err = run(capsys, "unpack", tmp_path / "a.qvd", "-o", tmp_path / "out")
        assert status == 1 and "qelvo: error: refusing to restore 'a" in err and ": the archive names it " in err
        assert not (tmp_path / "out").exists()


def test_verify_prints_one_line_per_archive_and_fails_on_any_damage(capsys, tmp_path):
    root = tmp_path / "in"
    write_series_tree(root)
    good, bad = tmp_path / "good.qvd", tmp_path / "bad.qvd"
    assert run(capsys, "pack", root, "-o", good, "-q")[0] == 0
    # Damage where it changes a restored file: a flipped bit in the zstd metadata frame may
    # leave every file intact (the files, not the archive's bytes, are what verify proves).
    bad.write_bytes(good.read_bytes())
    damage_one_stack(bad)
    status, out, err = run(capsys, "verify", good, bad, tmp_path / "missing.qvd")
    lines = out.splitlines()
    assert status == 1 and err == "" and len(lines) == 3
    assert lines[0].startswith(f"{good}: OK: 10 files")
    assert lines[1].startswith(f"{bad}: FAILED")
    assert lines[2] == f"{tmp_path / 'missing.qvd'}: FAILED: No such file or directory"


def damage_one_stack(archive_path):
    """Flips a byte near the end of the stack holding series1's pixel data; returns the names
    of the files that stack holds."""
    data = bytearray(archive_path.read_bytes())
    entries = qelvo.archive_entries(bytes(data))
    stack = next(entry["stack"] for entry in entries if entry["name"].startswith("study1/series1/"))
    tile = [s for s in qelvo.archive_layout(bytes(data))["sections"] if s["kind"] == "tile" and s["stack"] == stack][-1]
    data[tile["offset"] + tile["length"] - 3] ^= 0x5A
    archive_path.write_bytes(bytes(data))
    return {entry["name"] for entry in entries if entry["stack"] == stack}


def test_keep_going_restores_the_intact_files_of_a_damaged_archive_and_names_the_others(capsys, tmp_path):
    root = tmp_path / "in"
    write_series_tree(root)
    archive = tmp_path / "a.qvd"
    assert run(capsys, "pack", root, "-o", archive, "-q")[0] == 0
    lost = damage_one_stack(archive)
    assert lost == {f"study1/series1/{z:04d}.dcm" for z in range(3)}

    status, _, err = run(capsys, "unpack", archive, "-o", tmp_path / "out")
    assert status == 1 and err.startswith(f"qelvo: error: {archive}: ") and err.count("\n") == 1
    assert not (tmp_path / "out").exists()

    status, out, err = run(capsys, "unpack", archive, "-o", tmp_path / "out", "--keep-going")
    assert status == 1
    assert sorted(line.split(": ")[2] for line in err.splitlines()) == sorted(lost)
    assert all(line.startswith("qelvo: not restored: ") for line in err.splitlines())
    assert out == f"restored 7 of 10 files under {tmp_path / 'out'}\n"
    assert tree(tmp_path / "out") == {name: data for name, data in tree(root).items() if name not in lost}

    status, out, _ = run(capsys, "verify", "-v", archive)
    assert status == 1 and out.splitlines()[0] == f"{archive}: FAILED: 3 of 10 files cannot be restored"
    assert sorted(line.split(": ")[0].strip() for line in out.splitlines()[1:]) == sorted(lost)


def test_chosen_files_are_unpacked_or_written_to_standard_output(capsys, tmp_path):
    root = tmp_path / "in"
    write_series_tree(root)
    archive = tmp_path / "a.qvd"
    assert run(capsys, "pack", root, "-o", archive, "-q")[0] == 0
    chosen = ["study1/series1/0002.dcm", "README.txt"]
    status, out, _ = run(capsys, "unpack", archive, "-o", tmp_path / "out", *chosen)
    assert (status, out) == (0, f"restored 2 of 2 files under {tmp_path / 'out'}\n")
    assert tree(tmp_path / "out") == {name: tree(root)[name] for name in chosen}
    status, _, err = run(capsys, "unpack", archive, "-o", tmp_path / "other", "README.txt", "nothing.dcm")
    assert (status, err) == (1, f"qelvo: error: {archive}: no file named 'nothing.dcm'\n")
    assert not (tmp_path / "other").exists()

    lost = damage_one_stack(archive)  # cat reads only what its file needs
    for name, status in [("study1/series0/0001.dcm", 0), (sorted(lost)[0], 1), ("nothing.dcm", 1)]:
        result = subprocess.run([sys.executable, "-m", "qelvo", "cat", str(archive), name], capture_output=True)
        assert result.returncode == status, name
        if status == 0:
            assert result.stdout == tree(root)[name]
        else:
            assert result.stdout == b"" and result.stderr.startswith(f"qelvo: error: {archive}: ".encode())


def test_verify_fails_on_a_damaged_table_even_when_every_file_is_proved(capsys, tmp_path):
    """In version 1, whose instance table exists once, its damage leaves the names unproved."""
    files = [("a.dcm", b"first"), ("b.dcm", b"second")]
    data = bytearray(qelvo.pack_dicom(files, archive_version=1)[0])
    table = struct.unpack_from("<Q", data, 16)[0]
    data[table + 42] ^= 0x01  # the first letter of the first name: "`.dcm"
    (tmp_path / "a.qvd").write_bytes(bytes(data))
    status, out, _ = run(capsys, "verify", tmp_path / "a.qvd")
    assert status == 1
    assert out == (f"{tmp_path / 'a.qvd'}: FAILED: corrupt archive: instance table checksum mismatch; "
                   "name not proved (2 files restored through it, each proved by its SHA-256)\n")
    status, _, err = run(capsys, "unpack", tmp_path / "a.qvd", "-o", tmp_path / "out")
    assert status == 1 and "instance table checksum mismatch" in err and not (tmp_path / "out").exists()


def test_a_failing_unpack_removes_what_it_wrote(capsys, tmp_path):
    """Files are written as their stacks are restored: the series before the damaged one are on
    disk when the damage is met, and must go again."""
    root = tmp_path / "in"
    write_series_tree(root)
    archive = tmp_path / "a.qvd"
    assert run(capsys, "pack", root, "-o", archive, "-q")[0] == 0
    data = bytearray(archive.read_bytes())
    entries = qelvo.archive_entries(bytes(data))
    last = max(entry["stack"] for entry in entries if entry["stack"] is not None)
    tile = [s for s in qelvo.archive_layout(bytes(data))["sections"] if s["kind"] == "tile" and s["stack"] == last][-1]
    data[tile["offset"] + tile["length"] - 3] ^= 0x5A
    archive.write_bytes(bytes(data))
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "keep.txt").write_bytes(b"mine")
    status, _, err = run(capsys, "unpack", archive, "-o", tmp_path / "out")
    assert status == 1 and err.count("\n") == 1
    assert tree(tmp_path / "out") == {"keep.txt": b"mine"} and [p.name for p in (tmp_path / "out").iterdir()] == ["keep.txt"]


def test_exit_codes_and_one_line_errors_from_the_installed_command(tmp_path):
    (tmp_path / "junk.qvd").write_bytes(b"\x89QVD not really")
    cases = [
        (["--version"], 0, ""),
        (["pack", "--help"], 0, ""),
        ([], 2, "qelvo: error: the following arguments are required: COMMAND"),
        (["pack", "x", "-o", "y", "--level", "high"], 2, "qelvo: error: argument --level: invalid int value: 'high'"),
        (["frobnicate"], 2, "qelvo: error: argument COMMAND: invalid choice: 'frobnicate'"),
        (["verify", "nothing.qvd"], 1, ""),
        (["unpack", "junk.qvd", "-o", "out"], 1, "qelvo: error: junk.qvd: "),
        (["info", "nothing"], 1, "qelvo: error: nothing: No such file or directory"),
        (["pack", "nothing", "-o", "a.qvd"], 1, "qelvo: error: nothing: no such file or folder"),
        (["encode", "junk.qvd", "-o", "nowhere/v.qlv"], 1, "qelvo: error: nowhere: no such folder\n"),
    ]
    for args, status, error in cases:
        result = subprocess.run([sys.executable, "-m", "qelvo", *args], cwd=tmp_path, capture_output=True, text=True)
        assert result.returncode == status, (args, result.stderr)
        assert result.stderr.startswith(error) and "Traceback" not in result.stderr, (args, result.stderr)
        assert result.stderr.count("\n") <= 1, (args, result.stderr)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["junk.qvd"]
    script = Path(sys.executable).parent / "qelvo"
    assert subprocess.run([script, "--version"], capture_output=True, text=True).stdout == f"qelvo {qelvo.__version__}\n"


def test_an_interrupted_pack_leaves_no_file(capsys, tmp_path, monkeypatch):
    root = tmp_path / "in"
    write_series_tree(root)

    def interrupt(self, stage, done, total):
        if stage == "code":
            raise KeyboardInterrupt

    monkeypatch.setattr("qelvo.cli.Progress.__call__", interrupt)
    status, _, err = run(capsys, "pack", root, "-o", tmp_path / "a.qvd")
    assert (status, err) == (130, "qelvo: interrupted\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in"]


def test_an_interrupted_write_leaves_neither_the_target_nor_a_temporary_file(tmp_path, monkeypatch):
    (tmp_path / "a.qvd").write_bytes(b"old")

    def interrupt(descriptor):
        raise KeyboardInterrupt

    monkeypatch.setattr(os, "fsync", interrupt)
    with pytest.raises(KeyboardInterrupt):
        _files.write_atomic(tmp_path / "a.qvd", b"new", force=True)
    assert tree(tmp_path) == {"a.qvd": b"old"}
    monkeypatch.undo()
    _files.write_atomic(tmp_path / "a.qvd", b"new", force=True)
    assert tree(tmp_path) == {"a.qvd": b"new"}
    assert (tmp_path / "a.qvd").stat().st_mode & 0o777 == 0o666 & ~_umask()


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_encode_decode_npy_and_info_of_a_container(capsys, tmp_path):
    volume = (np.indices((3, 20, 30)).sum(axis=0) * 37 % 3000 - 1500).astype(np.int16)
    np.save(tmp_path / "v.npy", volume)
    assert run(capsys, "encode", tmp_path / "v.npy", "-o", tmp_path / "v.qlv", "--bits", 12)[0] == 0
    status, out, _ = run(capsys, "info", tmp_path / "v.qlv")
    assert status == 0 and "\nshape              3 x 20 x 30 (slices x rows x columns)\nbits               12\n" in out
    assert run(capsys, "decode", tmp_path / "v.qlv", "-o", tmp_path / "back.npy")[0] == 0
    back = np.load(tmp_path / "back.npy")
    assert back.dtype == np.int16 and np.array_equal(back, volume)

    np.save(tmp_path / "f.npy", volume.astype(np.float32))
    status, _, err = run(capsys, "encode", tmp_path / "f.npy", "-o", tmp_path / "f.qlv")
    assert status == 1 and err.startswith(f"qelvo: error: {tmp_path / 'f.npy'}: ") and not (tmp_path / "f.qlv").exists()
    status, _, err = run(capsys, "decode", tmp_path / "v.qlv", "-o", tmp_path / "v.nii")
    assert status == 1 and "carries no NIfTI header" in err and not (tmp_path / "v.nii").exists()


@pytest.fixture
def nib():
    return pytest.importorskip("nibabel")


NIFTI_CASES = {
    "int16 .nii": (np.int16, "<", ".nii", (20, 16, 5), b""),
    "uint8 .nii.gz": (np.uint8, "<", ".nii.gz", (24, 18, 3), b""),
    "big-endian int32 with small values": (np.int32, ">", ".nii", (10, 12, 2, 3), b""),
    "2-D uint16": (np.uint16, "<", ".nii.gz", (33, 17), b""),
    "bytes after the data block": (np.int16, "<", ".nii", (8, 6, 2), b"written after the data\x00\xff"),
}


@pytest.mark.parametrize("dtype, order, suffix, shape, trailing", NIFTI_CASES.values(), ids=NIFTI_CASES.keys())
def test_nifti_round_trip_gives_the_same_header_and_data_bytes(
    capsys, tmp_path, nib, dtype, order, suffix, shape, trailing
):
    data = (np.indices(shape).sum(axis=0) * 29 % 250).astype(dtype)
    image = nib.Nifti1Image(data, np.diag([0.8, 0.8, 2.5, 1]), header=nib.Nifti1Header(endianness=order))
    image.header.set_data_dtype(dtype)
    image.header.extensions.append(nib.nifti1.Nifti1Extension(6, b"a comment that must survive"))
    source = tmp_path / f"in{suffix}"
    nib.save(image, source)
    with source.open("ab") as f:
        f.write(trailing)
    assert run(capsys, "encode", source, "-o", tmp_path / "v.qlv")[0] == 0
    assert "a NIfTI header" in run(capsys, "info", tmp_path / "v.qlv")[1]
    target = tmp_path / f"out{suffix}"
    assert run(capsys, "decode", tmp_path / "v.qlv", "-o", target)[0] == 0
    assert _uncompressed(target) == _uncompressed(source)
    back = nib.load(target)
    assert back.dataobj.dtype == np.dtype(dtype).newbyteorder(order)
    assert np.array_equal(np.asarray(back.dataobj), data)


def _uncompressed(path):
    import gzip

    raw = path.read_bytes()
    return gzip.decompress(raw) if path.suffix == ".gz" else raw


def test_nifti_with_float_data_is_refused(capsys, tmp_path, nib):
    nib.save(nib.Nifti1Image(np.ones((4, 4, 2), np.float32), np.eye(4)), tmp_path / "f.nii")
    status, _, err = run(capsys, "encode", tmp_path / "f.nii", "-o", tmp_path / "f.qlv")
    assert status == 1 and "only integer NIfTI data is coded" in err and not (tmp_path / "f.qlv").exists()
