"""Hostile compressed files and the pack's memory budget: a frame that declares far more samples
than its bytes could hold is stored whole at once with the reason that refused it, and a file
that would need more memory than `max_memory` is stored whole under `Memory`; each comes back
byte for byte. How fast and in how much memory is bench/hostile_bench.py's to measure."""

import re
from pathlib import Path

import numpy as np
import pytest
from dicom_fixtures import dicom_file
from hostile_fixtures import constant_jpeg_ls_file, crafted_files

import qelvo
from qelvo import cli

OUT_OF_PROPORTION = "frame 0: decoded size out of proportion to the compressed value"
CRAFTED_REASONS = {
    "jpeg_ls_matching": f"JPEG-LS Lossless: {OUT_OF_PROPORTION}",
    "jpeg_ls_mismatching": "JPEG-LS Lossless: frame 0: jpeg-ls: frame size differs from the attributes",
    "jpeg_lossless_matching": f"JPEG Lossless: {OUT_OF_PROPORTION}",
    # 512 x 512 samples need 32 KB of codes at least: more than the scan holds.
    "jpeg_lossless_mismatching": "JPEG Lossless: frame 0: frame has more samples than its codestream could hold, "
    "or than memory holds",
    "rle_declared": f"RLE Lossless: {OUT_OF_PROPORTION}",
}


@pytest.fixture(scope="module")
def crafted():
    files = crafted_files()
    for frames, name in ((1, "jpeg_ls_constant_8192"), (4, "jpeg_ls_constant_8192_x4")):
        constant = constant_jpeg_ls_file(frames=frames)
        if constant is not None:
            files[name] = constant
    return files


def test_crafted_frames_are_stored_whole_with_their_reason(crafted):
    reasons = CRAFTED_REASONS | {name: f"JPEG-LS Lossless: {OUT_OF_PROPORTION}"
                                 for name in ("jpeg_ls_constant_8192", "jpeg_ls_constant_8192_x4")}
    for name, data in crafted.items():
        files = [(name, data)]
        archive, report = qelvo.pack_dicom(files, transcode=True)
        assert report["stored"] == {f'Transcode("{reasons[name]}")': 1}, name
        assert qelvo.unpack_dicom(archive) == files


def test_the_command_line_packs_a_folder_of_crafted_files(crafted, tmp_path, capsys):
    source = tmp_path / "in"
    source.mkdir()
    for name, data in crafted.items():
        (source / f"{name}.dcm").write_bytes(data)
    assert cli.main(["pack", str(source), "-o", str(tmp_path / "a.qvd"), "-v", "-q"]) == 0
    out = capsys.readouterr().out
    for name in CRAFTED_REASONS:
        assert f"  {name}.dcm" in out
    restored = dict(qelvo.unpack_dicom((tmp_path / "a.qvd").read_bytes()))
    assert restored == {f"{name}.dcm": data for name, data in crafted.items()}


def series(count, rows=32, columns=32):
    """`count` files of one series, 16 bits, one slice each."""
    ramp = np.arange(rows * columns, dtype=np.uint16).reshape(rows, columns)
    return [
        (f"s{k}.dcm", dicom_file(np.uint16(ramp * (k + 3) % 4096), bits_stored=12, instance=k + 1,
                                 position=(0.0, 0.0, float(k)), sop_uid=f"1.2.3.{k + 1}"))
        for k in range(count)
    ]


def needed_bytes(files):
    """What the packer says the file alone needs, read from the reason it gives under a budget of
    one byte."""
    _, report = qelvo.pack_dicom(files, max_memory=1)
    (reason,) = report["stored"]
    match = re.fullmatch(r'Memory\("needs (\d+) bytes, more than the budget of 1"\)', reason)
    assert match, reason
    return int(match[1])


def test_a_file_that_cannot_fit_the_budget_is_stored_whole_under_memory():
    files = series(1)
    needs = needed_bytes(files)
    # Its samples as 32-bit values and plane words, and three times their 16-bit words in the
    # stack (the samples, the tiles' streams and the container).
    assert needs >= len(files[0][1]) + 32 * 32 * (6 + 6)
    _, fits = qelvo.pack_dicom(files, max_memory=needs)
    assert (fits["coded"], fits["stored"]) == (1, {})
    archive, short = qelvo.pack_dicom(files, max_memory=needs - 1)
    assert short["stored"] == {f'Memory("needs {needs} bytes, more than the budget of {needs - 1}")': 1}
    assert qelvo.unpack_dicom(archive) == files


def test_a_series_larger_than_the_budget_is_cut_into_stacks_that_fit():
    files = series(6)
    one = needed_bytes(files[:1])
    plain, whole = qelvo.pack_dicom(files)
    assert (whole["coded"], whole["stacks"]) == (6, 1)
    # Three times a slice's 16-bit words more than one file alone: two slices a stack.
    archive, cut = qelvo.pack_dicom(files, max_memory=one + 3 * 32 * 32 * 2)
    assert (cut["coded"], cut["stacks"], cut["stored"]) == (6, 3, {})
    assert qelvo.unpack_dicom(archive) == files
    assert qelvo.pack_dicom(files, max_memory=10**12)[0] == plain


def test_max_memory_is_taken_by_every_packer_and_checked(tmp_path):
    files = series(2)
    paths = []
    for name, data in files:
        (tmp_path / name).write_bytes(data)
        paths.append((name, str(tmp_path / name)))
    report = qelvo.pack_dicom_files(paths, tmp_path / "a.qvd", max_memory=1)
    assert report["coded"] == 0 and list(report["stored"]) == [
        f'Memory("needs {needed_bytes(files[:1])} bytes, more than the budget of 1")'
    ]
    assert qelvo.unpack_dicom((tmp_path / "a.qvd").read_bytes()) == files
    with pytest.raises(TypeError, match="max_memory"):
        qelvo.pack_dicom(files, max_memory="1G")
    with pytest.raises(OverflowError, match="max_memory"):
        qelvo.pack_dicom(files, max_memory=-1)


@pytest.mark.parametrize(("given", "stored"), [("1", 2), ("1k", 2), ("64M", 0), ("2G", 0), ("3T", 0)])
def test_the_command_line_takes_max_memory_with_a_suffix(given, stored, tmp_path, capsys):
    source = tmp_path / "in"
    source.mkdir()
    for name, data in series(2):
        (source / name).write_bytes(data)
    args = ["pack", str(source), "-o", str(tmp_path / "a.qvd"), "--max-memory", given, "--json"]
    assert cli.main(args) == 0
    assert '"coded": %d' % (2 - stored) in capsys.readouterr().out


@pytest.mark.parametrize("given", ["", "G", "1.5G", "-1", "12X", "１G"])
def test_the_command_line_refuses_a_size_it_cannot_read(given, tmp_path, capsys):
    assert cli.main(["pack", str(tmp_path), "-o", str(tmp_path / "a.qvd"), "--max-memory", given]) == 2
    assert "argument --max-memory: invalid size" in capsys.readouterr().err


def test_split_passes_max_memory_on(tmp_path):
    source = tmp_path / "in"
    source.mkdir()
    for name, data in series(2):
        (source / name).write_bytes(data)
    assert cli.main(["pack", str(source), "-o", str(tmp_path / "out"), "--split", "series", "--jobs", "1",
                     "--max-memory", "1", "-q"]) == 0
    (archive,) = Path(tmp_path / "out").iterdir()
    entries = qelvo.archive_entries(archive.read_bytes())
    assert [entry["stack"] for entry in entries] == [None, None]
