"""The module's surface: names, signatures, docstrings and argument rules."""

import inspect

import numpy as np
import pytest

import qelvo
from qelvo import _qelvo

SIGNATURES = {
    "encode": "(array, *, bits=None, slab=32, stripe=512, packing=True, metadata=None, models=None, threads=None, "
    "tune=False)",
    "decode": "(data, *, models=None, verify=True, threads=None, slices=None)",
    "info": "(data)",
    "pack_dicom": "(files, *, zstd_level=19, models=None, transcode=False, max_memory=None, archive_version=3, "
    "tune=False)",
    "pack_dicom_files": "(files, path, *, zstd_level=19, models=None, force=False, transcode=False, max_memory=None, "
    "archive_version=3, tune=False)",
    "unpack_dicom": "(data, *, models=None)",
    "archive_entries": "(data, *, models=None)",
    "archive_layout": "(data)",
    "restore_entries": "(data, *, models=None, names=None)",
    "builtin_models": "()",
}

DOCSTRINGS = {
    "encode": "Compresses a volume (2-D or 3-D array of uint8, int8, uint16 or int16).\n\n"
    "`bits` declares the significant bits (default: the width of the dtype);\n"
    "`metadata` is stored verbatim in the container; `tune` fits the models'\n"
    "networks to the volume: smaller, about 5-8x slower to encode.",
    "decode": "Decompresses a volume; returns a (slices, rows, columns) array.\n\n"
    "`slices=(start, stop)` decodes only the tiles that hold those slices and\n"
    "returns them alone. Each of those tiles is checked by its CRCs; the\n"
    "volume's SHA-256 covers every slice, so it is not checked then.",
    "info": "The header of a container as a dict.",
    "pack_dicom": "Packs DICOM files, given as (name, bytes) pairs, into a byte-exact\n"
    "archive. Returns (archive bytes, report dict). archive_version=1 writes\n"
    "the first version, for readers that know only it (nothing transcoded).\n"
    "tune=True codes each stack as encode(..., tune=True) does.",
    "pack_dicom_files": "Packs DICOM files on disk, given as (name, path) pairs, into an archive\n"
    "file at path, reading each file when it is needed. Returns the report dict.",
    "unpack_dicom": "Restores every file of an archive; returns a list of (name, bytes).",
    "archive_entries": "Lists the files of an archive from its tables alone, without decoding:\n"
    "one dict per file with its index, name, size, sha256 and stack (None\n"
    "for a file stored whole).",
    "restore_entries": "Restores every file of an archive that can be restored, so that the intact\n"
    "files of a damaged or cut-short archive are recovered; returns a list of\n"
    "(name, bytes or None, None or the reason the file could not be restored);\n"
    "a file proved but found through damage has both its bytes and a caveat.\n\n"
    "A damaged tile costs only the files with slices in it. With `names` (archived\n"
    "names), only those files are restored, from only the tiles they need; an\n"
    "unknown name raises KeyError. Without it, entries of a damaged instance table\n"
    "that cannot be read come last, as (None, None, reason).",
    "builtin_models": "Identifiers and names of the built-in models.",
    "archive_layout": "Where each section of an archive lies: a dict with its version, size,\n"
    "\"sections\" (every byte once, in offset order: kind, offset, length, and\n"
    "for tiles and stored frames the names of the files in them), \"damage\"\n"
    "(each copy of a section that fails its checks, and whether the other copy\n"
    "covers it) and \"trailing_bytes\" (bytes after the archive's end).",
}


def test_version_and_exports():
    assert qelvo.__version__ == "0.2.0" == _qelvo.__version__
    public = {name for name in dir(_qelvo) if not name.startswith("_")}
    assert public == {"Models", "CodecError", "ArchiveError", *SIGNATURES}
    assert issubclass(qelvo.CodecError, ValueError) and issubclass(qelvo.ArchiveError, RuntimeError)
    assert qelvo.CodecError.__module__ == qelvo.ArchiveError.__module__ == "qelvo"
    assert _qelvo.__doc__ in ("", None)
    assert qelvo.Models.__module__ == "qelvo"


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_signatures_and_docstrings(name):
    function = getattr(qelvo, name)
    assert str(inspect.signature(function)) == SIGNATURES[name]
    assert function.__doc__ == DOCSTRINGS[name]


def test_models_class_documentation():
    assert str(inspect.signature(qelvo.Models)) == "(model_2d, model_3d)"
    assert qelvo.Models.__doc__ == "A pair of predictor models (2-D and 3-D)."


ARRAY = np.zeros((2, 3), np.uint8)


@pytest.mark.parametrize(
    "kwargs, error, name",
    [
        ({"bits": "8"}, TypeError, "bits"),
        ({"bits": 1.0}, TypeError, "bits"),
        ({"bits": 256}, OverflowError, "bits"),
        ({"bits": -1}, OverflowError, "bits"),
        ({"slab": -1}, OverflowError, "slab"),
        ({"slab": 70000}, OverflowError, "slab"),
        ({"stripe": 2**16}, OverflowError, "stripe"),
        ({"packing": 1}, TypeError, "packing"),
        ({"packing": "yes"}, TypeError, "packing"),
        ({"tune": 1}, TypeError, "tune"),
        ({"tune": "yes"}, TypeError, "tune"),
        ({"metadata": bytearray(b"x")}, TypeError, "metadata"),
        ({"metadata": memoryview(b"x")}, TypeError, "metadata"),
        ({"models": "builtin"}, TypeError, "models"),
        ({"threads": -1}, OverflowError, "threads"),
        ({"threads": 2**64}, OverflowError, "threads"),
        ({"threads": "2"}, TypeError, "threads"),
    ],
)
def test_encode_argument_errors_name_the_argument(kwargs, error, name):
    with pytest.raises(error, match=name):
        qelvo.encode(ARRAY, **kwargs)


def test_arguments_are_converted_in_signature_order():
    # `bits` is converted before `threads`, and the keywords before the array.
    with pytest.raises(OverflowError, match="bits"):
        qelvo.encode(ARRAY, bits=300, threads="x")
    with pytest.raises(TypeError, match="packing"):
        qelvo.encode([[1]], packing=1)


@pytest.mark.parametrize(
    "call",
    [
        lambda: qelvo.encode(),
        lambda: qelvo.encode(ARRAY, 8),
        lambda: qelvo.encode(ARRAY, bitz=8),
        lambda: qelvo.encode(ARRAY, array=ARRAY),
        lambda: qelvo.decode(),
        lambda: qelvo.decode(b"", None),
        lambda: qelvo.info(b"", b""),
        lambda: qelvo.builtin_models(1),
        lambda: qelvo.pack_dicom([], 19),
        lambda: qelvo.unpack_dicom(b"", None),
    ],
)
def test_calls_that_break_the_signature_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize(
    "kwargs, error, name",
    [
        ({"data": bytearray(b"abc")}, TypeError, "data"),
        ({"data": "abc"}, TypeError, "data"),
        ({"data": b"abc", "verify": 1}, TypeError, "verify"),
        ({"data": b"abc", "verify": None, "threads": -1}, OverflowError, "threads"),
        ({"data": b"abc", "models": object()}, TypeError, "models"),
    ],
)
def test_decode_argument_errors(kwargs, error, name):
    with pytest.raises(error, match=name):
        qelvo.decode(**kwargs)


def test_numpy_booleans_are_booleans():
    with pytest.raises(ValueError, match="not a Qelvo container"):
        qelvo.decode(b"abc", verify=np.bool_(False))


def test_decode_of_three_bytes_is_not_a_container():
    with pytest.raises(ValueError, match="^not a Qelvo container$") as raised:
        qelvo.decode(b"abc")
    assert isinstance(raised.value, qelvo.CodecError) and raised.value.kind == "not_qelvo"
