"""encode / decode round trips through the module, with the dtype rules of the results."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import corpus
import qelvo



def textured(shape, dtype, bits=None, seed=0):
    info = np.iinfo(dtype)
    bits = bits or info.bits
    lo, hi = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if info.min < 0 else (0, (1 << bits) - 1)
    rng = np.random.default_rng(seed)
    grid = np.indices(shape).sum(axis=0) * 3
    values = lo + grid % (hi - lo + 1) + rng.integers(-3, 4, size=shape)
    return np.clip(values, lo, hi).astype(dtype)


@pytest.mark.parametrize(
    "dtype, bits, shape",
    [
        (np.uint8, None, (3, 17, 19)),
        (np.int8, None, (2, 5, 7)),
        (np.uint16, None, (4, 9, 33)),
        (np.int16, None, (2, 31, 3)),
        (np.uint16, 12, (3, 16, 16)),
        (np.int16, 10, (1, 40, 40)),
        (np.uint8, 1, (2, 8, 8)),
        (np.int8, 1, (2, 8, 8)),
        (np.uint8, 3, (1, 1, 1)),
        (np.uint16, 16, (1, 1, 50)),
        (np.int16, 16, (50, 1, 1)),
    ],
)
def test_round_trip_keeps_values_and_follows_the_dtype_rules(dtype, bits, shape):
    array = textured(shape, dtype, bits)
    data = qelvo.encode(array, bits=bits)
    restored = qelvo.decode(data)
    declared = bits or np.iinfo(dtype).bits
    signed = np.iinfo(dtype).min < 0
    expected_dtype = {(False, False): np.uint8, (False, True): np.int8, (True, False): np.uint16, (True, True): np.int16}[
        (declared > 8, signed)
    ]
    assert restored.dtype == expected_dtype
    assert restored.shape == shape
    assert np.array_equal(restored, array)
    assert restored.flags.c_contiguous and restored.flags.writeable


def test_narrow_dtypes_widen_and_wide_dtypes_narrow():
    a = np.arange(100, dtype=np.uint8).reshape(10, 10)
    restored = qelvo.decode(qelvo.encode(a, bits=12))
    assert restored.dtype == np.uint16 and restored.shape == (1, 10, 10)
    assert np.array_equal(restored[0], a)
    b = np.arange(-50, 50, dtype=np.int16).reshape(10, 10)
    restored = qelvo.decode(qelvo.encode(b, bits=8))
    assert restored.dtype == np.int8
    assert np.array_equal(restored[0], b)
    c = np.arange(-50, 50, dtype=np.int8).reshape(10, 10)
    assert qelvo.decode(qelvo.encode(c, bits=16)).dtype == np.int16


def test_layouts_encode_to_identical_containers():
    array = textured((5, 12, 14), np.uint16, 12, seed=3)
    reference = qelvo.encode(np.ascontiguousarray(array))
    fortran = np.asfortranarray(array)
    assert qelvo.encode(fortran) == reference
    readonly = array.copy()
    readonly.flags.writeable = False
    assert qelvo.encode(readonly) == reference
    flipped = np.ascontiguousarray(array[::-1, :, ::-1])
    assert qelvo.encode(array[::-1, :, ::-1]) == qelvo.encode(flipped)


def test_threads_and_kernels_give_identical_bytes(tmp_path):
    array = textured((9, 70, 40), np.uint16, 12, seed=4)
    reference = qelvo.encode(array, slab=4, stripe=32)
    for threads in (1, 2, 0, 8):
        assert qelvo.encode(array, slab=4, stripe=32, threads=threads) == reference
        assert np.array_equal(qelvo.decode(reference, threads=threads), array)
    np.save(tmp_path / "a.npy", array)
    script = (
        "import numpy as np, qelvo, sys;"
        f"a = np.load({str(tmp_path / 'a.npy')!r});"
        "sys.stdout.buffer.write(qelvo.encode(a, slab=4, stripe=32))"
    )
    scalar = subprocess.run(
        [sys.executable, "-c", script], env={**os.environ, "QELVO_KERNEL": "scalar"}, capture_output=True, check=True
    )
    assert scalar.stdout == reference


def test_constant_and_sparse_volumes():
    constant = np.full((3, 20, 20), 1234, np.uint16)
    data = qelvo.encode(constant)
    assert qelvo.info(data)["histogram_packing"] is False
    assert np.array_equal(qelvo.decode(data), constant)
    sparse = (np.indices((2, 30, 30)).sum(axis=0) % 3 * 20000).astype(np.uint16)
    packed, plain = qelvo.encode(sparse), qelvo.encode(sparse, packing=False)
    assert qelvo.info(packed)["histogram_packing"] is True
    assert qelvo.info(plain)["histogram_packing"] is False
    assert np.array_equal(qelvo.decode(packed), sparse)
    assert np.array_equal(qelvo.decode(plain), sparse)


def test_metadata_is_stored_verbatim():
    array = textured((1, 8, 8), np.uint8)
    assert qelvo.info(qelvo.encode(array, metadata=b"\x00patient"))["metadata"] == b"\x00patient"
    assert qelvo.info(qelvo.encode(array, metadata=b""))["metadata"] == b""


def test_encoder_errors_are_value_errors():
    array = textured((2, 8, 8), np.uint8)
    with pytest.raises(ValueError, match="^invalid volume: tile dimensions must be positive$"):
        qelvo.encode(array, slab=0)
    with pytest.raises(ValueError, match="^invalid volume: metadata larger than 16 MiB$"):
        qelvo.encode(array, metadata=bytes(16 * 1024 * 1024 + 1))


def test_values_outside_the_declared_format_are_refused_before_narrowing():
    # A 16-bit container of the values 0 and 300 (a packing table) relabelled as 8 bits: the
    # header's own range check passes (base 0 + max_code 1), but 300 would wrap in a uint8 array.
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from containers import reheader

    data = qelvo.encode(np.where(np.indices((2, 16, 16)).sum(axis=0) % 2, 300, 0).astype(np.uint16))
    assert qelvo.info(data)["histogram_packing"] is True
    with pytest.raises(ValueError, match="^corrupt container: decoded values outside the declared format$"):
        qelvo.decode(reheader(data, 20, "B", 8))


def test_decoded_array_outlives_the_container():
    array = textured((2, 16, 16), np.int16, seed=8)
    data = qelvo.encode(array)
    restored = qelvo.decode(data)
    del data
    restored[0, 0, 0] += 1
    restored[0, 0, 0] -= 1
    assert np.array_equal(restored, array)


CORPUS_FILES = corpus.train_volumes()


@pytest.mark.skipif(not CORPUS_FILES, reason="the corpus is not present")
@pytest.mark.parametrize("path", CORPUS_FILES, ids=lambda p: p.stem)
def test_real_volumes_round_trip(path):
    array = np.load(path)
    if array.size > 8_000_000:
        array = array[: max(1, 8_000_000 // (array.shape[-1] * array.shape[-2]))]
    data = qelvo.encode(array)
    restored = qelvo.decode(data)
    expected = array if array.ndim == 3 else array[np.newaxis]
    assert restored.dtype == array.dtype
    assert np.array_equal(restored, expected)


FAILED_RESERVATION = """
import resource, sys
import numpy as np
import qelvo
sys.path.insert(0, sys.argv[1])
from containers import container

ids = qelvo.info(qelvo.encode(np.zeros((1, 2, 2), np.uint8)))
# 2^31 samples (8 GiB while decoding) behind streams long enough to pass the length bound.
data = container(shape=(1, 32768, 65536), bits=16, max_code=65535, tiles=[(128, 0, 0)] * 64,
                 model_2d=bytes.fromhex(ids["model_2d"]), model_3d=bytes.fromhex(ids["model_3d"]),
                 streams=bytes(range(128)) * 64)
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
try:
    qelvo.decode(data, threads=1)
except ValueError as error:
    print(error)
"""


def test_a_volume_too_large_for_memory_is_an_error_not_a_crash():
    tests = str(Path(__file__).resolve().parent)
    done = subprocess.run([sys.executable, "-c", FAILED_RESERVATION, tests], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "cannot allocate 2147483648 samples\n"


def test_streams_too_short_for_their_tiles_fail_without_reserving_the_volume():
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from containers import container, crc32c

    ids = qelvo.info(qelvo.encode(np.zeros((1, 2, 2), np.uint8)))
    # 2^34 samples (32 GiB as uint16) behind three one-byte streams.
    data = container(shape=(1, 131072, 131072), bits=16, max_code=65535, slab=1, stripe=65535,
                     tiles=[(1, crc32c(b"\x00"), 0)] * 3, model_2d=bytes.fromhex(ids["model_2d"]),
                     model_3d=bytes.fromhex(ids["model_3d"]), streams=bytes(3))
    with pytest.raises(ValueError, match="^corrupt container: tile stream does not end where expected$"):
        qelvo.decode(data)


FORGED_CONTAINER = """
import resource, sys
import numpy as np
import qelvo
sys.path.insert(0, sys.argv[1])
from containers import reheader

def status(key):
    return int(open("/proc/self/status").read().split(key + ":")[1].split()[0]) * 1024

# A real one-tile container of one random 16-bit slice whose header claims 4096 slices.
rng = np.random.default_rng(5)
data = qelvo.encode(rng.integers(0, 65536, (1, 512, 512), dtype=np.uint16), slab=65535, stripe=65535)
data = reheader(data, 8, "I", 4096)
# Room for the 2 GiB output to be reserved, not for it (or more) to be filled.
resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + (2 << 30) + (256 << 20),) * 2)
before = status("VmHWM")
try:
    qelvo.decode(data)
except ValueError as error:
    print(error)
print((status("VmHWM") - before) // (1 << 20) < 100)
"""


def test_a_forged_container_fails_within_memory_proportional_to_its_size():
    tests = str(Path(__file__).resolve().parent)
    done = subprocess.run([sys.executable, "-c", FORGED_CONTAINER, tests], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "corrupt container: tile stream does not end where expected\nTrue\n"


HUGE_SLICE = """
import sys
import numpy as np
import qelvo
sys.path.insert(0, sys.argv[1])
from containers import container, crc32c

def peak():
    return int(open("/proc/self/status").read().split("VmHWM:")[1].split()[0]) * 1024

# One tile of one 16384 x 16384 slice (4 GiB of planes if they were filled) behind a stream of
# random bytes just long enough to pass the length bound.
ids = qelvo.info(qelvo.encode(np.zeros((1, 2, 2), np.uint8)))
stream = np.random.default_rng(3).integers(0, 256, 1024, dtype=np.uint8).tobytes()
data = container(shape=(1, 16384, 16384), bits=16, max_code=65535, slab=1, stripe=16384,
                 tiles=[(len(stream), crc32c(stream), 0)], model_2d=bytes.fromhex(ids["model_2d"]),
                 model_3d=bytes.fromhex(ids["model_3d"]), streams=stream)
before = peak()
try:
    qelvo.decode(data)
except ValueError as error:
    print(str(error).startswith("corrupt container: "))
print((peak() - before) // (1 << 20) < 100)
"""


def test_a_container_claiming_a_huge_slice_fails_without_filling_its_planes():
    tests = str(Path(__file__).resolve().parent)
    done = subprocess.run([sys.executable, "-c", HUGE_SLICE, tests], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "True\nTrue\n"
