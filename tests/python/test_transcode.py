"""pack_dicom(transcode=True): JPEG Lossless, JPEG-LS and RLE Lossless files written by dcmtk, GDCM
and pydicom are coded in stacks and come back byte for byte; the report says how many. The
committed files of tests/fixtures/transcode run everywhere; files made from the corpus's native
images by the installed encoders are a second layer."""

import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest
import corpus
from dicom_fixtures import dicom_file

import qelvo

CORPUS = corpus.DICOM
COMMITTED = Path(__file__).resolve().parents[1] / "fixtures" / "transcode"
SOURCES = ["pydicom/test_files/CT_small.dcm", "pydicom/test_files/MR_small.dcm", "octave-dicom/CT-MONO2-16-ankle.dcm"]
ENCODERS = {
    "dcmtk jpeg": ["dcmcjpeg"],
    "dcmtk jpeg-ls": ["dcmcjpls"],
    "gdcm jpeg-ls": ["gdcmconv", "--jpegls"],
    "dcmtk jpeg sv7": ["dcmcjpeg", "+el", "+sv", "7"],
    "dcmtk rle": ["dcmcrle"],
    "gdcm jpeg": ["gdcmconv", "--jpeg"],
    "gdcm rle": ["gdcmconv", "--rle"],
}


def committed_files() -> list[tuple[str, bytes]]:
    """The committed compressed files (`<image>.<encoder>.dcm`) but the near-lossless one."""
    paths = sorted(p for p in COMMITTED.glob("*.*.dcm") if not p.name.endswith("-near.dcm"))
    return [(p.name, p.read_bytes()) for p in paths]


def test_committed_files_are_transcoded_and_restored_exactly() -> None:
    files = committed_files()
    archive, report = qelvo.pack_dicom(files, transcode=True)
    assert (report["transcoded"], report["stored"]) == (len(files), {})
    assert qelvo.unpack_dicom(archive) == files


@pytest.fixture(scope="module")
def compressed(tmp_path_factory: pytest.TempPathFactory) -> list[tuple[str, bytes]]:
    if not CORPUS.is_dir():
        pytest.skip("no DICOM corpus")
    out = tmp_path_factory.mktemp("transcode")
    files = []
    for name, command in ENCODERS.items():
        if shutil.which(command[0]) is None:
            continue
        for source in SOURCES:
            target = out / f"{name.replace(' ', '_')}_{Path(source).name}"
            subprocess.run([*command, str(CORPUS / source), str(target)], check=True, capture_output=True)
            files.append((f"{name}/{Path(source).name}", target.read_bytes()))
    if not files:
        pytest.skip("neither dcmtk nor GDCM is installed")
    return files


def test_transcoded_files_are_coded_and_restored_exactly(compressed: list[tuple[str, bytes]]) -> None:
    archive, report = qelvo.pack_dicom(compressed, transcode=True)
    assert list(report)[:3] == ["instances", "coded", "transcoded"]
    assert report["transcoded"] == report["coded"] == len(compressed)
    assert report["stored"] == {}
    assert archive[4] == 3
    assert qelvo.unpack_dicom(archive) == compressed
    assert qelvo.restore_entries(archive) == [(name, data, None) for name, data in compressed]
    syntaxes = {"jpeg": "JPEG Lossless", "jpeg-ls": "JPEG-LS Lossless", "rle": "RLE Lossless"}
    assert [entry["transcoded"] for entry in qelvo.archive_entries(archive)] == [
        syntaxes[name.split("/")[0].split(" ")[1]] for name, _ in compressed
    ]


def test_transcoding_shrinks_the_archive_and_is_off_by_default(compressed: list[tuple[str, bytes]]) -> None:
    whole_archive, whole = qelvo.pack_dicom(compressed)
    assert "transcoded" not in whole
    assert whole["stored"] == {"Encapsulated": len(compressed)}
    _, transcoded = qelvo.pack_dicom(compressed, transcode=True)
    assert transcoded["output_bytes"] < whole["output_bytes"]


def test_pack_dicom_files_transcodes_too(compressed: list[tuple[str, bytes]], tmp_path: Path) -> None:
    paths = []
    for k, (name, data) in enumerate(compressed):
        path = tmp_path / f"{k}.dcm"
        path.write_bytes(data)
        paths.append((name, str(path)))
    report = qelvo.pack_dicom_files(paths, tmp_path / "a.qvd", transcode=True)
    assert report["transcoded"] == len(compressed)
    assert qelvo.unpack_dicom((tmp_path / "a.qvd").read_bytes()) == compressed
    with pytest.raises(TypeError, match="transcode"):
        qelvo.pack_dicom(compressed, transcode="yes")


def test_native_files_pack_the_same_with_or_without_transcoding() -> None:
    if not CORPUS.is_dir():
        pytest.skip("no DICOM corpus")
    files = [(source, (CORPUS / source).read_bytes()) for source in SOURCES]
    plain, plain_report = qelvo.pack_dicom(files)
    asked, asked_report = qelvo.pack_dicom(files, transcode=True)
    assert plain == asked
    assert asked_report == {**plain_report, "transcoded": 0} and "transcoded" not in plain_report


RAMP = np.arange(3 * 24 * 20).reshape(3, 24, 20)
IMAGES = {
    "12 bits": lambda: dicom_file(np.uint16(RAMP[0] * 131 % 4096), bits_stored=12),
    "12 bits signed": lambda: dicom_file(np.int16(RAMP[0] * 97 % 2000 - 1000), bits_stored=12, signed=True),
    "8 bits": lambda: dicom_file(np.uint8(RAMP[0] * 37 % 256)),
    "10 bits above bit 2": lambda: dicom_file(
        np.uint16(RAMP[0] % 1024), bits_stored=10, high_bit=11, words=np.uint16(RAMP[0] % 1024) << 2
    ),
    "3 frames": lambda: dicom_file(np.uint16(RAMP * 53 % 4096), bits_stored=12),
}


@pytest.mark.parametrize("image", IMAGES)
@pytest.mark.parametrize("encoder", ENCODERS)
def test_each_encoder_and_sample_format(encoder: str, image: str, tmp_path: Path) -> None:
    command = ENCODERS[encoder]
    if shutil.which(command[0]) is None:
        pytest.skip(f"{command[0]} is not installed")
    source, target = tmp_path / "native.dcm", tmp_path / "compressed.dcm"
    source.write_bytes(IMAGES[image]())
    subprocess.run([*command, str(source), str(target)], check=True, capture_output=True)
    files = [("compressed.dcm", target.read_bytes())]
    archive, report = qelvo.pack_dicom(files, transcode=True)
    assert (report["transcoded"], report["stored"]) == (1, {})
    assert qelvo.unpack_dicom(archive) == files


def test_command_line_transcodes_unless_told_not_to(
    compressed: list[tuple[str, bytes]], tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    from qelvo import cli

    source = tmp_path / "in"
    for k, (name, data) in enumerate(compressed):
        (source / name.split("/")[0]).mkdir(parents=True, exist_ok=True)
        (source / f"{name}.{k}.dcm").write_bytes(data)
    assert cli.main(["pack", str(source), "-o", str(tmp_path / "a.qvd")]) == 0
    lines = capsys.readouterr().out.splitlines()
    by_syntax = {"JPEG Lossless": 0, "JPEG-LS Lossless": 0, "RLE Lossless": 0}
    for name, _ in compressed:
        by_syntax[{"jpeg": "JPEG Lossless", "jpeg-ls": "JPEG-LS Lossless", "rle": "RLE Lossless"}[name.split(" ")[1].split("/")[0]]] += 1
    at = lines.index(f"transcoded    {len(compressed)}")
    assert sorted(line.split(None, 1) for line in lines[at + 1 : at + 4]) == sorted(
        [str(count), syntax] for syntax, count in by_syntax.items()
    )
    assert lines[at + 4] == "stored whole  0"
    assert cli.main(["pack", str(source), "-o", str(tmp_path / "b.qvd"), "--no-transcode"]) == 0
    out = capsys.readouterr().out
    assert "transcoded" not in out and f"{len(compressed):>6}  Encapsulated" in out
    assert cli.main(["verify", str(tmp_path / "a.qvd")]) == 0
