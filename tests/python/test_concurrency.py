"""Threads, child processes and interrupts around calls into the module, every result checked."""

import json
import multiprocessing
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

import qelvo
from dicom_fixtures import dicom_file


def volume(seed, shape=(3, 24, 20)):
    rng = np.random.default_rng(seed)
    base = np.indices(shape).sum(axis=0) * (seed + 1)
    return (base + rng.integers(0, 5, size=base.shape)).astype(np.uint16)


def test_threads_encode_decode_pack_and_unpack_at_once():
    inputs = [volume(seed) for seed in range(8)]
    expected = [qelvo.encode(a, threads=1) for a in inputs]
    series = [[(f"{i}-{z}", dicom_file(inputs[i][z], position=(0, 0, z))) for z in range(3)] for i in range(8)]
    archives = [qelvo.pack_dicom(files)[0] for files in series]
    deadline = time.monotonic() + 3

    def worker(i):
        """Rounds of all four calls until the deadline; any exception reaches the test through `result`."""
        rounds = 0
        while time.monotonic() < deadline or rounds == 0:
            data = qelvo.encode(inputs[i], threads=None if i % 2 else 2)
            assert data == expected[i], f"worker {i}: encode"
            assert np.array_equal(qelvo.decode(data, threads=i % 3), inputs[i]), f"worker {i}: decode"
            archive, _ = qelvo.pack_dicom(series[i])
            assert archive == archives[i], f"worker {i}: pack_dicom"
            assert qelvo.unpack_dicom(archive) == series[i], f"worker {i}: unpack_dicom"
            rounds += 1

    with ThreadPoolExecutor(max_workers=8) as pool:
        futures = [pool.submit(worker, i) for i in range(8)]
    for future in futures:
        future.result()


def _code_in_child(array, files, queue):
    data = qelvo.encode(array, threads=None)
    queue.put((data, np.array_equal(qelvo.decode(data, threads=None), array),
               qelvo.unpack_dicom(qelvo.pack_dicom(files)[0]) == files))


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_child_processes_after_the_module_was_used(method):
    array = volume(6, (6, 64, 64))
    files = [(f"{z}", dicom_file(array[z], position=(0, 0, z))) for z in range(3)]
    reference = qelvo.encode(array)  # starts the shared pool in the parent
    qelvo.pack_dicom(files)
    context = multiprocessing.get_context(method)
    queue = context.Queue()
    child = context.Process(target=_code_in_child, args=(array, files, queue))
    child.start()
    result = queue.get(timeout=120)
    child.join(timeout=60)
    assert child.exitcode == 0
    assert result == (reference, True, True)


INTERRUPTED_PACK = textwrap.dedent("""
    import json, os, signal, sys, threading, time
    import numpy as np
    import qelvo
    sys.path.insert(0, sys.argv[1])
    from dicom_fixtures import dicom_file

    rng = np.random.default_rng(0)
    slices = rng.integers(0, 4096, size=(40, 256, 256)).astype(np.uint16)
    files = [(str(z), dicom_file(slices[z], position=(0, 0, z))) for z in range(len(slices))]
    # A shell starting this in the background may have set SIGINT to be ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    started = time.monotonic()
    qelvo.pack_dicom(files)
    uninterrupted = time.monotonic() - started

    sent = []
    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Timer(uninterrupted / 4, interrupt).start()
    started = time.monotonic()
    try:
        qelvo.pack_dicom(files)
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "interrupted"
    ended = time.monotonic()

    small = files[:2]
    print(json.dumps({
        "outcome": outcome,
        "signal_during_call": bool(sent) and started < sent[0] < ended,
        "uninterrupted": uninterrupted,
        "interrupted_after": ended - started,
        "usable": [qelvo.unpack_dicom(qelvo.pack_dicom(small)[0]) == small,
                   bool(np.array_equal(qelvo.decode(qelvo.encode(slices[:3])), slices[:3]))],
    }))
""")


def test_keyboard_interrupt_during_a_long_pack_leaves_the_interpreter_usable():
    """Ctrl-C while `pack_dicom` runs with the interpreter lock released: the call itself raises
    KeyboardInterrupt (it neither returns an archive nor swallows the signal), nothing else in the
    script sees the interrupt, and afterwards every function of the module works as before.

    The child times an uninterrupted pack first and sends SIGINT a quarter of the way into the
    second one; `interrupted_after` against `uninterrupted` tells how promptly the call gave up."""
    tests = str(Path(__file__).resolve().parent)
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_PACK, tests], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert result["signal_during_call"], result
    assert result["outcome"] == "interrupted", result
    assert result["usable"] == [True, True], result
