"""The command line on real exports: optional modules, odd file names, symbolic links, empty
sources, names that cannot be restored, failures part way (full disk, interruption), 2-D
arrays, containers in verify, JSON output, thread and tile options, progress."""

import json
import os
import resource
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import qelvo
from qelvo import _files, _qelvo, _split
from qelvo.cli import main

pytest.importorskip("pydicom")
from dicom_fixtures import dicom_file  # noqa: E402
from test_cli import damage_one_stack, pacs_export, run, tree, write_series_tree  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]


def long_series(folder, slices=70):
    """One series of more slices than a tile holds (32): a single stack of three tiles."""
    folder.mkdir(parents=True)
    for z in range(slices):
        pixels = ((np.indices((8, 6)).sum(axis=0) * 7 + z * 13) % 900).astype(np.uint16)
        (folder / f"IM{z:04d}.dcm").write_bytes(dicom_file(pixels, series="1.2.826.7", instance=z, position=(0, 0, z)))
    return folder


def test_a_missing_optional_module_names_the_extra_that_installs_it(capsys, tmp_path, monkeypatch):
    root = pacs_export(tmp_path / "export")
    monkeypatch.setitem(sys.modules, "pydicom", None)  # `import pydicom` fails as when it is not installed
    status, _, err = run(capsys, "pack", "--split", "series", root, "-o", tmp_path / "out")
    assert (status, err) == (1, "qelvo: error: --split needs the Python module pydicom (pip install 'qelvo[cli]')\n")
    assert not (tmp_path / "out").exists()
    monkeypatch.setitem(sys.modules, "nibabel", None)
    (tmp_path / "v.nii").write_bytes(b"")
    status, _, err = run(capsys, "encode", tmp_path / "v.nii", "-o", tmp_path / "v.qlv")
    assert (status, err) == (1, "qelvo: error: reading NIfTI needs the Python module nibabel (pip install 'qelvo[nifti]')\n")


def test_without_tqdm_a_terminal_is_told_once_what_gives_progress_bars(capsys, monkeypatch):
    from qelvo import _progress

    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setattr(_progress, "_missing_said", False)
    monkeypatch.setattr(sys.stderr, "isatty", lambda: True)
    for _ in range(2):
        _progress.Progress(quiet=False)("read", 1, 2)
    _progress.Progress(quiet=True)
    note = "qelvo: note: a progress bar needs the Python module tqdm (pip install 'qelvo[cli]')\n"
    assert capsys.readouterr().err == note


def test_each_extra_named_installs_the_module_it_is_named_for():
    tomllib = pytest.importorskip("tomllib")
    pyproject = ROOT / "pyproject.toml"
    if not pyproject.is_file():
        pytest.skip("not run from a checkout")
    extras = tomllib.loads(pyproject.read_text())["project"]["optional-dependencies"]
    for module, extra in _files._EXTRAS.items():
        provided = set()
        for requirement in extras[extra]:
            base, _, rest = requirement.partition("[")
            provided |= {base.split(">")[0].split("=")[0].strip(), *rest.rstrip("]").split(",")}
        assert module in provided, (module, extra)


def test_a_name_that_is_not_utf8_is_refused_before_any_work(capsys, tmp_path):
    root = pacs_export(tmp_path / "export")
    with open(os.fsencode(root / "ct_head") + b"/IM\xff.dcm", "wb") as stream:
        stream.write(b"a file from another system")
    status, out, err = run(capsys, "pack", root, "-o", tmp_path / "a.qvd")
    assert (status, out) == (1, "")
    assert err == f"qelvo: error: {root}/ct_head/IM\\xff.dcm: the name is not valid UTF-8 (archived names are); rename it\n"
    assert sorted(os.listdir(tmp_path)) == ["export"]


def test_symbolic_links_are_followed_and_loops_and_broken_links_refused(capsys, tmp_path):
    root = pacs_export(tmp_path / "export")
    (tmp_path / "elsewhere").mkdir()
    shutil.copy(root / "mr_fmri" / "IM0001.dcm", tmp_path / "elsewhere" / "extra.dcm")
    (root / "linked_file.dcm").symlink_to(root / "ct_head" / "IM0000.dcm")
    (root / "linked_folder").symlink_to(tmp_path / "elsewhere")
    assert run(capsys, "pack", root, "-o", tmp_path / "a.qvd", "-q")[0] == 0
    restored = dict(qelvo.unpack_dicom((tmp_path / "a.qvd").read_bytes()))
    assert restored["linked_file.dcm"] == (root / "ct_head" / "IM0000.dcm").read_bytes()
    assert restored["linked_folder/extra.dcm"] == (tmp_path / "elsewhere" / "extra.dcm").read_bytes()
    assert len(restored) == 6

    cases = [
        ("ct_head/loop", root, f"{root}/ct_head/loop: a symbolic link loop (it leads back to {root})"),
        ("broken.dcm", tmp_path / "nothing", f"{root}/broken.dcm: a broken symbolic link"),
    ]
    for link, to, error in cases:
        (root / link).symlink_to(to)
        status, _, err = run(capsys, "pack", root, "-o", tmp_path / "b.qvd")
        assert (status, err) == (1, f"qelvo: error: {error}\n")
        assert not (tmp_path / "b.qvd").exists()
        (root / link).unlink()
    assert "Symbolic links to files and folders are followed" in " ".join(run(capsys, "pack", "--help")[1].split())


EMPTY_SOURCES = {
    "an empty folder": ([], "empty"),
    "a folder of empty folders": (["a/b", "c"], "empty"),
    "an empty folder beside a full one": ([], "empty", "export"),
}


@pytest.mark.parametrize("case", EMPTY_SOURCES.values(), ids=EMPTY_SOURCES.keys())
def test_an_empty_source_is_refused(capsys, tmp_path, monkeypatch, case):
    folders, empty, *others = case
    pacs_export(tmp_path / "export")
    (tmp_path / empty).mkdir()
    for folder in folders:
        (tmp_path / empty / folder).mkdir(parents=True)
    monkeypatch.chdir(tmp_path)
    for split in ([], ["--split", "series"]):
        status, out, err = run(capsys, "pack", *split, *others, empty, "-o", "out")
        assert (status, out, err) == (1, "", "qelvo: error: empty: no files found\n")
        assert not (tmp_path / "out").exists()


def test_verify_reports_an_archive_whose_names_cannot_be_restored_to_disk(capsys, tmp_path):
    cases = [
        ([("first.dcm", b"1"), ("../evil", b"2")], "'../evil': it has a '..' component"),
        ([("a.dcm", b"1"), ("a.dcm", b"2")], "'a.dcm': the archive names it twice"),
        ([("a", b"1"), ("a/b.dcm", b"2")], "'a': the archive names it both as a file and as a folder"),
    ]
    for files, problem in cases:
        (tmp_path / "a.qvd").write_bytes(qelvo.pack_dicom(files)[0])
        status, out, _ = run(capsys, "verify", tmp_path / "a.qvd")
        assert (status, out) == (1, f"{tmp_path / 'a.qvd'}: FAILED: not restorable to disk: {problem}\n")
        status, _, err = run(capsys, "unpack", tmp_path / "a.qvd", "-o", tmp_path / "out")
        assert (status, err) == (1, f"qelvo: error: refusing to restore {problem}\n"), "the same rule as unpack"


def _limited(limit):
    """Runs a child with files limited to `limit` bytes: writing past it fails as a full disk does."""
    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))


def qelvo_command(*args, limit=None, cwd=None):
    return subprocess.run([sys.executable, "-m", "qelvo", *map(str, args)], capture_output=True, text=True,
                          preexec_fn=_limited(limit) if limit else None, cwd=cwd)


def test_a_full_disk_leaves_nothing_and_names_the_users_path(tmp_path):
    root = tmp_path / "in"
    write_series_tree(root)
    (root / "study2" / "big.bin").write_bytes(os.urandom(200_000))  # stored whole, past the limit
    archive = tmp_path / "a.qvd"
    assert qelvo_command("pack", root, "-o", archive, "-q").returncode == 0

    result = qelvo_command("pack", root, "-o", tmp_path / "b.qvd", limit=100_000)
    assert (result.returncode, result.stderr) == (1, f"qelvo: error: {tmp_path / 'b.qvd'}: File too large\n")
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "study1").mkdir()
    (tmp_path / "out" / "study1" / "mine.txt").write_bytes(b"mine")
    result = qelvo_command("unpack", archive, "-o", tmp_path / "out", "--force", limit=100_000)
    assert (result.returncode, result.stderr) == (1, f"qelvo: error: {tmp_path / 'out' / 'study2' / 'big.bin'}: File too large\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.qvd", "in", "out"]
    assert tree(tmp_path / "out") == {"study1/mine.txt": b"mine"}
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["study1"]


def test_a_failing_unpack_with_force_keeps_the_files_it_would_have_overwritten(capsys, tmp_path):
    root = tmp_path / "in"
    write_series_tree(root)
    archive = tmp_path / "a.qvd"
    assert run(capsys, "pack", root, "-o", archive, "-q")[0] == 0
    damage_one_stack(archive)  # series1 of study1: series0 before it is restored first
    out = tmp_path / "out"
    (out / "study1" / "series0").mkdir(parents=True)
    (out / "study1" / "series0" / "0000.dcm").write_bytes(b"mine")
    status, _, err = run(capsys, "unpack", archive, "-o", out, "--force")
    assert status == 1 and err.count("\n") == 1
    assert tree(out) == {"study1/series0/0000.dcm": b"mine"}
    assert sorted(str(p.relative_to(out)) for p in out.rglob("*")) == ["study1", "study1/series0", "study1/series0/0000.dcm"]


def test_an_interrupted_split_leaves_complete_archives_and_resumes(capsys, tmp_path, monkeypatch):
    root = tmp_path / "in"
    write_series_tree(root)
    assert run(capsys, "pack", "--split", "series", root, "-o", tmp_path / "fresh", "--jobs", 1)[0] == 0
    packed = _split.pack_group

    def interrupted_after(count):
        calls = []

        def pack_group(*args):
            calls.append(args)
            if len(calls) > count:
                raise KeyboardInterrupt
            return packed(*args)

        return pack_group

    monkeypatch.setattr(_split, "pack_group", interrupted_after(0))
    assert run(capsys, "pack", "--split", "series", root, "-o", tmp_path / "split", "--jobs", 1)[0] == 130
    assert not (tmp_path / "split").exists(), "no folder left behind empty"

    monkeypatch.setattr(_split, "pack_group", interrupted_after(1))
    assert run(capsys, "pack", "--split", "series", root, "-o", tmp_path / "split", "--jobs", 1)[0] == 130
    first = sorted(os.listdir(tmp_path / "split"))
    assert len(first) == 1 and (tmp_path / "split" / first[0]).read_bytes() == (tmp_path / "fresh" / first[0]).read_bytes()

    monkeypatch.setattr(_split, "pack_group", packed)
    status, _, err = run(capsys, "pack", "--split", "series", root, "-o", tmp_path / "split", "--jobs", 1)
    assert status == 1 and "already exists" in err, "without --skip-existing nothing is overwritten"
    status, out, _ = run(capsys, "pack", "--split", "series", root, "-o", tmp_path / "split", "--jobs", 1, "--skip-existing")
    assert status == 0 and out.endswith(f"1 archives already in {tmp_path / 'split'} kept as they were\n")
    assert tree(tmp_path / "split") == tree(tmp_path / "fresh")
    status, _, err = run(capsys, "pack", root, "-o", tmp_path / "x.qvd", "--skip-existing")
    assert status == 2 and "--skip-existing go with --split" in err


def test_qelvo_is_on_the_path_after_the_readmes_set_up_line(tmp_path):
    """The README's line that puts `qelvo` on the PATH, run in a shell from a checkout whose
    .venv is the environment these tests run in."""
    activate = Path(sys.prefix, "bin", "activate")
    if sys.prefix == sys.base_prefix or not activate.is_file():
        pytest.skip("not run from a virtual environment")
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    line = next(line for line in readme.splitlines() if line.startswith(". .venv/bin/activate"))
    (tmp_path / ".venv").symlink_to(sys.prefix)
    environment = {key: value for key, value in os.environ.items() if key not in ("VIRTUAL_ENV", "PYTHONPATH")}
    environment["PATH"] = "/usr/bin:/bin"
    result = subprocess.run(["sh", "-c", f"{line.split('#')[0]} && qelvo --version"], cwd=tmp_path,
                            capture_output=True, text=True, env=environment)
    assert result.stdout == f"qelvo {qelvo.__version__}\n", result.stderr


SHAPES = {"2-D": (20, 30), "3-D": (3, 20, 30), "one slice, 3-D": (1, 20, 30)}


@pytest.mark.parametrize("shape", SHAPES.values(), ids=SHAPES.keys())
def test_decode_writes_the_shape_that_was_encoded(capsys, tmp_path, shape):
    array = (np.indices(shape).sum(axis=0) * 41 % 4000).astype(np.uint16)
    np.save(tmp_path / "a.npy", array)
    assert run(capsys, "encode", tmp_path / "a.npy", "-o", tmp_path / "a.qlv")[0] == 0
    assert f"the .npy shape {shape}" in run(capsys, "info", tmp_path / "a.qlv")[1]
    assert run(capsys, "decode", tmp_path / "a.qlv", "-o", tmp_path / "b.npy")[0] == 0
    back = np.load(tmp_path / "b.npy")
    assert back.shape == shape and np.array_equal(back, array)
    assert qelvo.decode((tmp_path / "a.qlv").read_bytes()).shape == (1,) * (3 - len(shape)) + shape


def test_containers_without_a_recorded_shape_still_decode(capsys, tmp_path):
    array = (np.arange(20 * 30) % 250).astype(np.uint8).reshape(20, 30)
    (tmp_path / "old.qlv").write_bytes(qelvo.encode(array))
    assert run(capsys, "decode", tmp_path / "old.qlv", "-o", tmp_path / "old.npy")[0] == 0
    assert np.array_equal(np.load(tmp_path / "old.npy"), array[np.newaxis])


def test_verify_proves_containers_and_archives_one_line_each(capsys, tmp_path):
    volume = (np.indices((40, 24, 20)).sum(axis=0) * 19 % 3000).astype(np.int16)
    good, bad = tmp_path / "good.qlv", tmp_path / "bad.qlv"
    good.write_bytes(qelvo.encode(volume, slab=8))
    data = bytearray(good.read_bytes())
    data[-5] ^= 0x40  # inside the last tile's stream
    bad.write_bytes(bytes(data))
    root = tmp_path / "in"
    write_series_tree(root)
    assert run(capsys, "pack", root, "-o", tmp_path / "a.qvd", "-q")[0] == 0
    (tmp_path / "text.txt").write_text("neither")
    status, out, err = run(capsys, "verify", good, tmp_path / "a.qvd", bad, tmp_path / "text.txt")
    lines = out.splitlines()
    assert status == 1 and err == "" and len(lines) == 4
    assert lines[0] == f"{good}: OK: a container of 40 x 24 x 20 samples, proved by its SHA-256"
    assert lines[1].startswith(f"{tmp_path / 'a.qvd'}: OK: 10 files")
    assert lines[2].startswith(f"{bad}: FAILED: ")
    assert lines[3] == f"{tmp_path / 'text.txt'}: FAILED: neither a Qelvo container nor a Qelvo DICOM archive"


def test_json_documents_of_pack_info_and_verify(capsys, tmp_path):
    root = tmp_path / "in"
    write_series_tree(root)
    archive = tmp_path / "a.qvd"
    status, out, _ = run(capsys, "pack", root, "-o", archive, "--json", "-v")
    document = json.loads(out)
    expected = qelvo.pack_dicom([(name, (root / name).read_bytes()) for name in tree(root)])[1]
    assert status == 0 and {key: document[key] for key in expected} == expected
    assert document["archive"] == str(archive) and document["seconds"] >= 0
    assert document["stored_whole"] == {"Unparsable: unexpected end of data": ["README.txt"]}

    status, out, _ = run(capsys, "pack", "--split", "study", root, "-o", tmp_path / "split", "--json", "--jobs", 1)
    documents = [json.loads(line) for line in out.splitlines()]
    assert status == 0 and sorted(Path(d["archive"]).name for d in documents) == sorted(os.listdir(tmp_path / "split"))
    assert sum(d["instances"] for d in documents) == 10

    info = json.loads(run(capsys, "info", archive, "--json")[1])
    entries = qelvo.archive_entries(archive.read_bytes())
    assert info["entries"] == [{key: entry[key] for key in ("name", "size", "sha256", "stack")} for entry in entries]
    assert (info["kind"], info["files"], info["coded"], info["stored_whole"], info["stacks"]) == ("archive", 10, 9, 1, 3)
    assert info["size"] == archive.stat().st_size and info["input_bytes"] == sum(len(b) for b in tree(root).values())

    np.save(tmp_path / "v.npy", np.arange(600, dtype=np.uint16).reshape(20, 30))
    assert run(capsys, "encode", tmp_path / "v.npy", "-o", tmp_path / "v.qlv")[0] == 0
    info = json.loads(run(capsys, "info", tmp_path / "v.qlv", "--json")[1])
    header = qelvo.info((tmp_path / "v.qlv").read_bytes())
    assert info == {"path": str(tmp_path / "v.qlv"), "kind": "container", "size": (tmp_path / "v.qlv").stat().st_size,
                    **{key: value for key, value in header.items() if key != "metadata"}, "shape": [1, 20, 30],
                    "metadata_bytes": len(header["metadata"]), "carries": "npy_shape"}

    lost = damage_one_stack(archive)
    status, out, _ = run(capsys, "verify", tmp_path / "v.qlv", archive, tmp_path / "none.qvd", "--json")
    container, damaged, missing = (json.loads(line) for line in out.splitlines())
    assert status == 1
    assert container == {"path": str(tmp_path / "v.qlv"), "kind": "container", "ok": True, "errors": [], "shape": [1, 20, 30]}
    assert (damaged["kind"], damaged["ok"], damaged["files"]) == ("archive", False, 10)
    assert sorted(failure["name"] for failure in damaged["failed"]) == sorted(lost)
    assert damaged["errors"] == ["3 of 10 files cannot be restored"]
    assert missing == {"path": str(tmp_path / "none.qvd"), "kind": None, "ok": False, "errors": ["No such file or directory"]}


def test_threads_reach_the_library_and_tile_options_the_container(capsys, tmp_path, monkeypatch):
    root = tmp_path / "in"
    write_series_tree(root)
    np.save(tmp_path / "v.npy", (np.arange(6 * 40 * 30) % 900).astype(np.uint16).reshape(6, 40, 30))
    told = []

    def spy(module, name):
        real = getattr(module, name)
        monkeypatch.setattr(module, name, lambda *args, **kwargs: told.append((name, kwargs["threads"])) or real(*args, **kwargs))

    for name in ("_pack_dicom_files_progress", "_restore_path", "_decode_progress"):
        spy(_qelvo, name)
    spy(qelvo, "encode")
    commands = [
        ("pack", root, "-o", tmp_path / "a.qvd"),
        ("unpack", tmp_path / "a.qvd", "-o", tmp_path / "out"),
        ("verify", tmp_path / "a.qvd"),
        ("cat", tmp_path / "a.qvd", "README.txt"),
        ("encode", tmp_path / "v.npy", "-o", tmp_path / "v.qlv", "--slab", 4, "--stripe", 16),
        ("decode", tmp_path / "v.qlv", "-o", tmp_path / "back.npy"),
        ("verify", tmp_path / "v.qlv"),
    ]
    for command in commands:
        assert run(capsys, *command, "--threads", 3)[0] == 0, command
    assert {threads for _, threads in told} == {3}
    assert {name for name, _ in told} == {"_pack_dicom_files_progress", "_restore_path", "_decode_progress", "encode"}
    header = qelvo.info((tmp_path / "v.qlv").read_bytes())
    assert (header["slab"], header["stripe"], header["tiles"]) == (4, 16, 6)


LOWEST, HIGHEST = _qelvo._zstd_levels()
LEVELS = {  # --level: exit status
    "highest": (str(HIGHEST), 0),
    "a fast one": ("-5", 0),
    "above the highest": (str(HIGHEST + 1), 2),
    "below the lowest": (str(LOWEST - 1), 2),
}


@pytest.mark.parametrize("level, status", LEVELS.values(), ids=LEVELS.keys())
def test_the_zstd_level_is_checked_against_what_zstd_allows(capsys, tmp_path, level, status):
    (tmp_path / "a.dcm").write_bytes(b"not DICOM, stored whole")
    result, _, err = run(capsys, "pack", tmp_path / "a.dcm", "-o", tmp_path / "a.qvd", "--level", level)
    assert result == status, err
    if status == 2:
        assert err == f"qelvo: error: argument --level: {level} is not from {LOWEST} to {HIGHEST} (see 'qelvo pack --help')\n"
        assert not (tmp_path / "a.qvd").exists()


def test_usage_errors_of_counts(capsys, tmp_path):
    for option, value in [("--threads", "0"), ("--slab", "0"), ("--stripe", "65536")]:
        status, _, err = run(capsys, "encode", "in.npy", "-o", tmp_path / "x.qlv", option, value)
        assert status == 2 and f"argument {option}: {value} is not " in err


def test_progress_advances_tile_by_tile_within_one_large_stack(capsys, tmp_path, monkeypatch):
    long_series(tmp_path / "in")
    archive = tmp_path / "a.qvd"
    assert run(capsys, "pack", tmp_path / "in", "-o", archive, "-q")[0] == 0
    np.save(tmp_path / "v.npy", (np.arange(70 * 8 * 6) % 900).astype(np.uint16).reshape(70, 8, 6))
    assert run(capsys, "encode", tmp_path / "v.npy", "-o", tmp_path / "v.qlv")[0] == 0
    calls = []
    monkeypatch.setattr("qelvo.cli.Progress.__call__", lambda self, *call: calls.append(call))
    tiles = [("tiles", k, 3) for k in (1, 2, 3)]
    for command, files in [
        (["unpack", archive, "-o", tmp_path / "out"], [("restore", k, 70) for k in range(71)]),
        (["verify", archive], [("check", k, 70) for k in range(71)]),
        (["decode", tmp_path / "v.qlv", "-o", tmp_path / "v.npy", "--force"], []),
    ]:
        calls.clear()
        assert run(capsys, *command, "--threads", 1)[0] == 0
        assert [call for call in calls if call[0] == "tiles"] == tiles, command
        assert [call for call in calls if call[0] != "tiles"] == files, command
        if files:
            assert calls.index(tiles[-1]) < calls.index(files[1]), "the tiles come before the stack's files"
    calls.clear()
    assert run(capsys, "pack", tmp_path / "in", "-o", tmp_path / "b.qvd", "--threads", 1)[0] == 0
    coding = [call for call in calls if call[0] in ("tiles", "code")]
    assert coding == [("code", 0, 1), *tiles, ("code", 1, 1)]


def test_a_raising_progress_stops_the_restore(capsys, tmp_path, monkeypatch):
    long_series(tmp_path / "in")
    archive = tmp_path / "a.qvd"
    assert run(capsys, "pack", tmp_path / "in", "-o", archive, "-q")[0] == 0

    def interrupt(self, stage, done, total):
        if stage == "tiles":
            raise KeyboardInterrupt

    monkeypatch.setattr("qelvo.cli.Progress.__call__", interrupt)
    for command in (["unpack", archive, "-o", tmp_path / "out"], ["decode", tmp_path / "x.qlv", "-o", tmp_path / "x.npy"],
                    ["pack", tmp_path / "in", "-o", tmp_path / "b.qvd"]):
        if command[0] == "decode":
            (tmp_path / "x.qlv").write_bytes(qelvo.encode(np.zeros((70, 8, 6), np.uint8)))
        status, _, err = run(capsys, *command)
        assert (status, err) == (130, "qelvo: interrupted\n"), command
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.qvd", "in", "x.qlv"]


class FakeBar:
    """Stands in for tqdm: records what a bar shows."""

    bars = []

    def __init__(self, total, desc, unit, file, leave):
        self.total, self.desc, self.n, self.postfix, self.closed = total, desc, 0, "", False
        FakeBar.bars.append(self)

    def update(self, count):
        self.n += count

    def reset(self, total):
        self.total, self.n = total, 0

    def set_postfix_str(self, text):
        self.postfix = text

    def close(self):
        self.closed = True


def test_the_progress_bar_shows_tiles_within_the_stage_that_waits_for_them(monkeypatch):
    from qelvo import _progress

    monkeypatch.setattr(_progress, "_tqdm_class", lambda: FakeBar)
    monkeypatch.setattr(sys.stderr, "isatty", lambda: True)
    FakeBar.bars = []
    with _progress.Progress(quiet=False) as progress:
        for done in (2, 1, 3):  # tiles come from several threads, out of order
            progress("tiles", done, 3)
        assert [(bar.desc, bar.n, bar.total) for bar in FakeBar.bars] == [("decoding", 3, 3)]
        progress("tiles", 1, 5)  # the next stack's tiles
        assert (FakeBar.bars[0].n, FakeBar.bars[0].total) == (1, 5)
        progress("restore", 0, 70)
        progress("tiles", 4, 9)
        restoring = FakeBar.bars[1]
        assert (restoring.desc, restoring.postfix, FakeBar.bars[0].closed) == ("restoring", "tile 4/9", True)
        progress("tiles", 9, 9)
        progress("restore", 12, 70)
        assert (restoring.n, restoring.postfix, len(FakeBar.bars)) == (12, "", 2)
    assert restoring.closed
    FakeBar.bars = []
    _progress.Progress(quiet=True)("tiles", 1, 3)
    assert FakeBar.bars == []


def test_outputs_and_their_folders_are_made_durable(capsys, tmp_path, monkeypatch):
    root = tmp_path / "in"
    write_series_tree(root)
    synced = []
    real_fsync = os.fsync

    def fsync(descriptor):
        synced.append(os.readlink(f"/proc/self/fd/{descriptor}"))
        real_fsync(descriptor)

    monkeypatch.setattr(os, "fsync", fsync)
    np.save(tmp_path / "v.npy", np.zeros((4, 5), np.uint8))
    for command, output, folders in [
        (["encode", tmp_path / "v.npy", "-o", tmp_path / "v.qlv"], tmp_path / "v.qlv", [tmp_path]),
        (["pack", root, "-o", tmp_path / "a.qvd"], None, [tmp_path]),
        (["unpack", tmp_path / "a.qvd", "-o", tmp_path / "out"], None,
         [tmp_path / "out", tmp_path / "out" / "study1" / "series0", tmp_path]),
    ]:
        synced.clear()
        assert run(capsys, *command)[0] == 0
        for folder in folders:
            assert str(folder) in synced, (command, folder)
        if output:
            assert synced.index(str(output.parent)) > 0, "the file before its folder"
