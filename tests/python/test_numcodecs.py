"""Qelvo as a numcodecs codec, and zarr arrays written with it, reopened by codec id."""

import warnings

import numpy as np
import pytest

import qelvo

numcodecs = pytest.importorskip("numcodecs")

from qelvo.numcodecs import Qelvo  # noqa: E402

CONTAINER_MAGIC = b"\x89QLV"


def chunk(shape, dtype):
    values = np.indices(shape).sum(axis=0) * 13 + np.arange(shape[-1]) % 7
    limits = np.iinfo(dtype)
    return (values % (int(limits.max) - int(limits.min) + 1) + limits.min).astype(dtype)


def test_the_codec_id_finds_the_codec_through_its_entry_point_with_its_configuration():
    codec = numcodecs.get_codec({"id": "qelvo", "slab": 4, "stripe": 64, "threads": 1})
    assert isinstance(codec, Qelvo)
    assert codec.get_config() == {"id": "qelvo", "slab": 4, "stripe": 64, "threads": 1}
    assert numcodecs.get_codec(codec.get_config()) == codec
    assert Qelvo.from_config({"slab": 4, "stripe": 64, "threads": 1}) == codec
    assert Qelvo().get_config() == {"id": "qelvo", "slab": 32, "stripe": 512}


@pytest.mark.parametrize("dtype", ["uint8", "int8", "uint16", "int16"])
@pytest.mark.parametrize("shape", [(17, 23), (5, 17, 23)])
def test_chunks_round_trip_with_and_without_out(dtype, shape):
    codec = Qelvo(slab=2, stripe=16)
    data = chunk(shape, dtype)
    encoded = codec.encode(data)
    assert encoded[:4] == CONTAINER_MAGIC
    header = qelvo.info(encoded)
    assert (header["slab"], header["stripe"]) == (2, 16)  # the codec's tiling, not the default one
    decoded = codec.decode(encoded)
    assert decoded.dtype == data.dtype and np.array_equal(decoded.reshape(shape), data)
    out = np.full(shape, 1, dtype)
    assert codec.decode(memoryview(encoded), out=out) is out
    assert np.array_equal(out, data)
    raw = bytearray(data.nbytes)
    codec.decode(encoded, out=raw)
    assert bytes(raw) == data.tobytes()


def test_a_column_major_chunk_comes_back_as_the_same_bytes():
    data = np.asfortranarray(chunk((6, 9, 11), "uint16"))
    codec = Qelvo()
    out = np.empty_like(data, order="F")
    codec.decode(codec.encode(data), out=out)
    assert np.array_equal(out, data)


@pytest.mark.parametrize(
    "data, error, text",
    [
        (np.zeros((4, 4), np.float32), TypeError, "not float32"),
        (np.zeros((4, 4), ">u2"), TypeError, "byte order"),
        (np.zeros(16, np.uint16), ValueError, "not 1-D"),
        (np.zeros((2, 2, 2, 2), np.uint16), ValueError, "not 4-D"),
    ],
)
def test_unsupported_chunks_are_refused(data, error, text):
    with pytest.raises(error, match=text):
        Qelvo().encode(data)


def test_decode_into_an_out_of_the_wrong_size_is_refused():
    codec = Qelvo()
    with pytest.raises(ValueError, match="out holds 10 bytes"):
        codec.decode(codec.encode(chunk((3, 4), "uint8")), out=np.empty(10, np.uint8))


@pytest.fixture
def zarr():
    module = pytest.importorskip("zarr")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # zarr warns that numcodecs codecs are outside its format 3
        yield module


def stored_chunks(path):
    return [p for p in path.rglob("*") if p.is_file() and not p.name.startswith((".z", "zarr.json"))]


@pytest.mark.parametrize("zarr_format", [2, 3])
def test_a_zarr_array_written_with_qelvo_reopens_by_codec_id_and_reads_back_equal(tmp_path, zarr, zarr_format):
    data = chunk((7, 40, 50), "int16")  # edge chunks are partial in every dimension
    path = tmp_path / "volume.zarr"
    if zarr_format == 2:
        codecs = {"compressors": Qelvo(slab=2, stripe=16), "filters": None}
    else:
        from qelvo.zarr3 import Qelvo as Qelvo3

        codecs = {"serializer": Qelvo3(slab=2, stripe=16), "compressors": None}
    array = zarr.create_array(path, shape=data.shape, chunks=(3, 16, 32), dtype=data.dtype, zarr_format=zarr_format, **codecs)
    array[:] = data
    chunks = stored_chunks(path)
    assert len(chunks) == 3 * 3 * 2 and all(p.read_bytes()[:4] == CONTAINER_MAGIC for p in chunks)

    reopened = zarr.open_array(path, mode="r")
    assert np.array_equal(reopened[:], data)
    assert np.array_equal(reopened[2:5, 10:30, 31:], data[2:5, 10:30, 31:])
    if zarr_format == 2:
        assert reopened.metadata.compressor.get_config() == {"id": "qelvo", "slab": 2, "stripe": 16}
    else:
        assert [codec.to_dict()["name"] for codec in reopened.metadata.codecs] == ["numcodecs.qelvo"]


def test_a_2d_zarr_array_of_bytes(tmp_path, zarr):
    data = chunk((70, 90), "uint8")
    array = zarr.create_array(tmp_path / "image.zarr", shape=data.shape, chunks=(64, 64), dtype="uint8", zarr_format=2, compressors=Qelvo(), filters=None)
    array[:] = data
    assert np.array_equal(zarr.open_array(tmp_path / "image.zarr", mode="r")[:], data)
