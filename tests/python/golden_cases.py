"""Small fixed volumes and hand-written test models whose containers the golden table pins.

The test models are built here byte by byte (QVM1 files with fixed weights and priors), so that
retraining the built-in models leaves their rows alone; the rows coded with the built-in pair
change only with the built-in model files. Every volume comes from integer formulas."""

import struct

import numpy as np

import qelvo

TOKEN_TABLES = 20
BINARY_PRIORS = 72


def layer(inputs, outputs, shift, activation, weight, biases):
    """One network layer: `weight(o, i)` gives the weight from input i to output o."""
    weights = np.array([[weight(o, i) for i in range(inputs)] for o in range(outputs)], np.int8)
    return struct.pack("<HHBB", inputs, outputs, shift, activation) + weights.tobytes() + np.int32(biases).astype("<i4").tobytes()


def priors(seed):
    """Uneven token distributions and binary priors, different from the uniform defaults."""
    tables = []
    for t in range(TOKEN_TABLES):
        weights = [16 + ((seed + t * 5 + i * 3) % 7) * 8 + (64 >> min(i, 6)) for i in range(16)]
        cumulative = np.cumsum([0] + weights[:-1])
        tables += list(cumulative * 32768 // sum(weights))
    binary = [8192 + (seed * 31 + k * 997) % 16384 for k in range(BINARY_PRIORS)]
    return np.array(tables + binary, "<u2").tobytes()


def hidden_weight(seed):
    return lambda o, i: (o * 7 + i * 13 + seed) % 9 - 4


def output_layer(inputs, seed):
    """Six outputs: a small learned correction (o0), fixed weights for the three local values
    (o1..o3), a scale-class adjustment (o4) and the weight of the local activity (o5)."""
    def weight(o, i):
        if o == 0:
            return (i * 5 + seed) % 3 - 1
        return (i + o + seed) % 5 - 2 if o == 4 else 0
    return layer(inputs, 6, 0, 0, weight, [3, 120, -20, 8, -40, 32])


def hand_written_model(kind, head_shift, name, widths, shifts, seed):
    """A QVM1 file: kind 2 or 3, a network with the given layer widths (first 12 or 30, last 6)
    and hidden shifts, priors from `seed`."""
    network = bytes([len(widths) - 1])
    for k, (inputs, outputs) in enumerate(zip(widths[:-2], widths[1:-1])):
        network += layer(inputs, outputs, shifts[k], 1, hidden_weight(seed + k), [(o * 37 + seed) % 200 - 60 for o in range(outputs)])
    network += output_layer(widths[-2], seed)
    header = b"QVM1" + bytes([kind, head_shift, 0, 0, len(name)]) + name
    return header + network + priors(seed)


TEST_2D = hand_written_model(2, 9, b"test-2d", (12, 16, 6), (4,), seed=1)
TEST_3D = hand_written_model(3, 11, b"test-3d", (30, 24, 12, 6), (6, 5), seed=2)
TEST_MODELS = qelvo.Models(TEST_2D, TEST_3D)


def textured(shape, low, high, seed):
    """A smooth ramp with a pattern and integer pseudo-random noise, folded into [low, high]."""
    index = np.indices(shape)
    ramp = sum((k + 2) * axis for k, axis in enumerate(index)) * (seed + 3)
    flat = np.arange(int(np.prod(shape)), dtype=np.int64).reshape(shape)
    noise = ((flat * 1103515245 + seed * 12345) >> 16) % 23
    pattern = (index[-1] // 4 + index[-2] // 3) % 2 * 40
    return low + (ramp + noise + pattern) % (high - low + 1)


# name: (array, encode keyword arguments, whether the test models code it)
CASES = {
    "2d-u8-plain-test": (np.uint8(textured((20, 23), 0, 255, 0)), {"packing": False}, True),
    "2d-u16-12bit-metadata-test": (np.uint16(textured((17, 31), 0, 4095, 1)), {"bits": 12, "metadata": b"golden 2-D"}, True),
    "3d-i16-tiles-test": (np.int16(textured((5, 19, 21), -330, 330, 2) * 99), {"slab": 2, "stripe": 8}, True),
    "3d-u16-10bit-sparse-packed-test": (np.uint16(textured((4, 16, 18), 0, 146, 3) * 7), {"bits": 10}, True),
    "3d-i8-metadata-test": (np.int8(textured((4, 11, 13), -128, 127, 4)), {"metadata": bytes(range(40))}, True),
    "3d-u8-constant-test": (np.full((3, 9, 10), 77, np.uint8), {}, True),
    "2d-i8-builtin": (np.int8(textured((15, 22), -100, 100, 5)), {}, False),
    "3d-u16-12bit-sparse-metadata-builtin": (np.uint16(textured((6, 20, 17), 0, 409, 6) * 10), {"bits": 12, "metadata": b"golden 3-D", "slab": 3, "stripe": 16}, False),
    "3d-i16-plain-builtin": (np.int16(textured((3, 14, 12), -600, 600, 7)), {"packing": False}, False),
}


def encode_case(name, threads):
    array, options, test_models = CASES[name]
    return qelvo.encode(array, threads=threads, models=TEST_MODELS if test_models else None, **options)


def decode_case(name, data):
    return qelvo.decode(data, models=TEST_MODELS if CASES[name][2] else None)
