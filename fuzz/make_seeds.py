"""Writes the fuzz targets' seed inputs: small containers, volumes, networks, DICOM files and
archives made here with the installed package, plus the built-in model files and their networks
and the small files of the DICOM corpus.

    python3 fuzz/make_seeds.py OUT_DIR [DICOM_DIR]
    python3 fuzz/make_seeds.py --small OUT_DIR

With --small only the seeds made here are written, a few KB per target: fuzz/regressions holds
them (next to past findings) so that the ordinary tests replay every target's checks.
"""
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile

import numpy as np
import qelvo

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "python"))
import corpus  # noqa: E402  (the one corpus locator of tests, benchmarks and fuzzing)
from dicom_fixtures import dicom_file  # noqa: E402

MODEL_HEADER = 9          # magic, kind, head shift, flags, name length
PRIOR_BYTES = 392 * 2     # the priors that follow the network
MAX_DICOM_BYTES = 64 << 10


def volumes():
    ramp = np.arange(12 * 9, dtype=np.int64).reshape(12, 9)
    yield np.uint8((ramp * 3) % 256)
    yield np.uint16(np.stack([ramp * 7 + z * 100 for z in range(3)]) % 4096)
    yield np.int16(np.stack([ramp - 200 + z for z in range(3)]))
    yield np.zeros((2, 5, 5), np.uint16)
    yield np.int8(np.random.default_rng(1).integers(-128, 128, (5, 13)))


def tuned_volume():
    """A smooth volume with a little noise, which tuning pays for: its container is of version 2."""
    z, y, x = np.indices((4, 64, 64))
    noise = np.random.default_rng(2).integers(-2, 3, size=z.shape)
    return (1000 + 400 * np.sin(x / 7 + z / 5) * np.cos(y / 9) + noise).astype(np.uint16)


def network(widths, seed):
    """A network encoding with the given layer widths and small pseudo-random weights, followed
    by a few input bytes."""
    rng = np.random.default_rng(seed)
    data = bytes([len(widths) - 1])
    for k, (inputs, outputs) in enumerate(zip(widths, widths[1:])):
        last = k == len(widths) - 2
        data += struct.pack("<HHBB", inputs, outputs, 0 if last else 6, 0 if last else 1)
        data += rng.integers(-128, 128, inputs * outputs).astype(np.int8).tobytes()
        data += rng.integers(-5000, 5000, outputs).astype("<i4").tobytes()
    return data + rng.integers(0, 256, 40).astype(np.uint8).tobytes()


def series(count, shape, dtype, offset, **kwargs):
    """The files of one series: `count` slices along z of a small ramp."""
    ramp = np.indices(shape).sum(axis=0)
    return [(f"{offset}-{z}", dicom_file((ramp * 5 + z * 3 + offset).astype(dtype), position=(0, 0, z),
                                         series=f"1.2.{offset}", sop_uid=f"1.2.{offset}.{z}", **kwargs))
            for z in range(count)]


def dicom_files():
    yield from series(1, (6, 5), np.uint16, 0, bits_stored=12)
    yield from series(1, (4, 7), np.int8, 1, signed=True)
    yield from series(1, (5, 5), np.uint16, 2, big_endian=True)
    yield from series(1, (3, 3), np.uint8, 3, pad_byte=True)
    words = np.full((4, 4), 0xF00F, np.uint16)
    yield "4-0", dicom_file(words & 0x0FFF, words=words, bits_stored=12, series="1.2.4", sop_uid="1.2.4.0")


# Each transcoding target's encoders: dcmtk's and GDCM's, where installed.
TRANSCODERS = {
    "jpeg_lossless": [["dcmcjpeg"], ["dcmcjpeg", "+el", "+sv", "7"], ["gdcmconv", "--jpeg"]],
    "rle": [["dcmcrle"], ["gdcmconv", "--rle"]],
    "jpeg_ls": [["dcmcjpls"], ["gdcmconv", "--jpegls"]],
}


def compressed_frames():
    """(target, name, input) for small images compressed by each installed encoder: the shape
    bytes the transcoding targets read (rows - 1, columns - 1, bits, frames - 1), then the frame."""
    import pydicom
    from pydicom.encaps import generate_fragments

    images = {
        "u16": dicom_file(np.uint16(np.arange(6 * 5).reshape(6, 5) * 131 % 4096), bits_stored=12),
        "u8": dicom_file(np.uint8(np.arange(4 * 7).reshape(4, 7) * 37 % 256)),
        "s16": dicom_file(np.int16(np.arange(5 * 5).reshape(5, 5) * 97 % 2000 - 1000), bits_stored=12, signed=True),
    }
    with tempfile.TemporaryDirectory() as scratch:
        for target, encoders in TRANSCODERS.items():
            for k, command in enumerate(encoders):
                if shutil.which(command[0]) is None:
                    continue
                for name, data in images.items():
                    source, out = pathlib.Path(scratch, name + ".dcm"), pathlib.Path(scratch, "out.dcm")
                    source.write_bytes(data)
                    if subprocess.run([*command, str(source), str(out)], capture_output=True).returncode != 0:
                        continue
                    ds = pydicom.dcmread(out)
                    fragments = list(generate_fragments(ds.PixelData))[1:]
                    shape = bytes([ds.Rows - 1, ds.Columns - 1, ds.BitsAllocated // 8 - 1, 0])
                    yield target, f"{command[0]}{k}_{name}", shape + b"".join(fragments)


# The committed test files whose whole values seed each transcoding target: several frames with
# their offset table, and pydicom's RLE split.
COMMITTED = ROOT / "tests" / "fixtures" / "transcode"
COMMITTED_SEEDS = {
    "jpeg_lossless": ["ct12_frames.dcmtk-jpeg-sv1", "ct12_frames.gdcm-jpeg"],
    "rle": ["ct12_frames.dcmtk-rle", "ct12_frames.pydicom-rle", "mr8.pydicom-rle"],
    "jpeg_ls": ["ct12_frames.dcmtk-jpegls", "ct12_frames.gdcm-jpegls"],
}


def committed_values():
    """(target, name, input): the shape bytes, then the file's whole encapsulated value."""
    import pydicom

    for target, names in COMMITTED_SEEDS.items():
        for name in names:
            ds = pydicom.dcmread(COMMITTED / f"{name}.dcm")
            frames = int(ds.get("NumberOfFrames", 1))
            shape = bytes([ds.Rows - 1, ds.Columns - 1, ds.BitsAllocated // 8 - 1, frames - 1])
            delimiter = b"\xfe\xff\xdd\xe0" + bytes(4)  # not part of pydicom's value
            yield target, name.replace(".", "_"), shape + ds.PixelData + delimiter


def write(directory, name, data):
    directory.mkdir(parents=True, exist_ok=True)
    (directory / name).write_bytes(data)


def small_seeds(out):
    for i, array in enumerate(volumes()):
        write(out / "container", f"volume{i}", qelvo.encode(array, slab=2, stripe=8))
        write(out / "container", f"volume{i}_meta", qelvo.encode(array, packing=False, metadata=b"seed"))
        raw = np.ascontiguousarray(array).tobytes()
        slices, rows, columns = array.shape if array.ndim == 3 else (1, *array.shape)
        flags = (array.dtype.kind == "i") | (i % 2) << 1
        shape = bytes([array.itemsize * 8 - 1, flags, slices - 1, rows - 1, columns - 1, 1, 7])
        write(out / "round_trip", f"volume{i}", shape + raw)
    tuned = qelvo.encode(tuned_volume(), tune=True)
    assert qelvo.info(tuned)["tuned"], "the seed of a tuned container is tuned"
    write(out / "container", "tuned", tuned)

    for i, widths in enumerate([(12, 6), (12, 17, 6), (30, 16, 33, 6)]):
        write(out / "network", f"network{i}", network(widths, i))

    for name, data in dicom_files():
        write(out / "dicom", name, data)
        write(out / "pack", name, data)
    stack = series(3, (6, 5), np.uint16, 5, bits_stored=12)
    mixed = stack + [("6-0", dicom_file(np.uint8([[1, 2], [3, 4]]), position=None, sop_uid="1.2.6.0")), ("7-0", b"not DICOM")]
    write(out / "archive", "stack", qelvo.pack_dicom(stack, zstd_level=1)[0])
    write(out / "archive", "mixed", qelvo.pack_dicom(mixed, zstd_level=1)[0])

    for target, name, data in [*compressed_frames(), *committed_values()]:
        write(out / target, name, data)
        if name == "dcmcjpls0_u16":  # attributes of one more row: refused for JPEG-LS's own reason
            write(out / target, "rows_other_than_the_attributes", bytes([data[0] + 1]) + data[1:])

    # The built-in models are replayed as they are; these two are refused early.
    model = (ROOT / "codec" / "models" / "qv1-2d-h48x48.qvm").read_bytes()
    write(out / "model", "name_not_utf8", model[:MODEL_HEADER] + b"\xc0" + model[MODEL_HEADER + 1:])
    write(out / "model", "truncated_priors", model[:-1])


def main():
    if sys.argv[1] == "--small":
        small_seeds(pathlib.Path(sys.argv[2]))
        return
    out = pathlib.Path(sys.argv[1])
    dicom_dir = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else corpus.DICOM
    small_seeds(out)

    for model in sorted((ROOT / "codec" / "models").glob("*.qvm")):
        data = model.read_bytes()
        write(out / "model", model.name, data)
        write(out / "network", model.stem, data[MODEL_HEADER + data[8]:-PRIOR_BYTES])

    files = sorted(p for p in dicom_dir.rglob("*") if p.is_file() and p.name != "MANIFEST.tsv"
                   and p.stat().st_size <= MAX_DICOM_BYTES)
    for i, path in enumerate(files):
        write(out / "dicom", f"{i:03}_{path.name}", path.read_bytes())
        write(out / "pack", f"{i:03}_{path.name}", path.read_bytes())
    for i in range(0, len(files), 25):
        group = [(p.name, p.read_bytes()) for p in files[i:i + 3]]
        write(out / "archive", f"archive{i // 25}", qelvo.pack_dicom(group, zstd_level=1)[0])


if __name__ == "__main__":
    main()
