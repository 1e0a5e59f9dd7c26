"""Peak memory of encode and decode beside their input and output, and the cost of a forged container.

Each measurement runs in a fresh child process and reads its peak resident set (VmHWM), so
one measurement never inherits another's peak. The volume is 300 x 512 x 512 uint16 made by tiling
a real CT volume of the training corpus (smooth noise when the corpus is absent).

    python bench/memory_bench.py [--threads N] [--slices 300]
"""

import argparse
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import numpy as np

TESTS = Path(__file__).resolve().parents[1] / "tests" / "python"
sys.path.insert(0, str(TESTS))
import corpus  # noqa: E402  (the one corpus locator of tests and benchmarks)

CORPUS = corpus.TRAIN
MIB = 1 << 20

# Prints the peak (KiB) before the work and after it, and the work's seconds.
CHILD = textwrap.dedent(
    """\
    import sys, time
    import numpy as np
    import qelvo
    def peak():  # this process's own peak (ru_maxrss would include the parent's)
        status = open("/proc/self/status").read()
        return int(status.split("VmHWM:")[1].split()[0])
    qelvo.decode(qelvo.encode(np.zeros((2, 8, 8), np.uint16)))  # models and pool are built
    interpreter = peak()
    {work}
    print(interpreter, peak(), seconds)
    """
)

WORK = {
    "encode": """
    array = np.load({path!r})
    start = time.perf_counter()
    data = qelvo.encode(array, threads={threads})
    seconds = time.perf_counter() - start
    """,
    "decode": """
    data = open({path!r}, "rb").read()
    start = time.perf_counter()
    array = qelvo.decode(data, threads={threads})
    seconds = time.perf_counter() - start
    """,
    "forged": """
    data = open({path!r}, "rb").read()
    start = time.perf_counter()
    try:
        qelvo.decode(data, threads={threads})
    except ValueError as error:
        print(error, file=sys.stderr)
    seconds = time.perf_counter() - start
    """,
}


def volume(slices):
    """A realistic 16-bit volume: a real CT tiled to 512 x 512 in-plane, or smooth noise."""
    source = CORPUS / "ct_stent_imageio.npy"
    if source.exists():
        ct = np.load(source).astype(np.uint16)
        reps = (-(-slices // ct.shape[0]), -(-512 // ct.shape[1]), -(-512 // ct.shape[2]))
        return np.ascontiguousarray(np.tile(ct, reps)[:slices, :512, :512])
    rng = np.random.default_rng(0)
    noise = rng.normal(1000, 300, (slices, 64, 64)).repeat(8, 1).repeat(8, 2)
    return np.clip(noise + rng.normal(0, 4, noise.shape), 0, 4095).astype(np.uint16)


def forged(path):
    """A real one-tile container of one random 512 x 512 slice whose header claims 4096 slices."""
    import qelvo
    from containers import reheader

    rng = np.random.default_rng(1)
    data = qelvo.encode(rng.integers(0, 65536, (1, 512, 512), dtype=np.uint16), slab=65535, stripe=65535)
    Path(path).write_bytes(reheader(data, 8, "I", 4096))  # slices


def run(kind, path, threads):
    work = textwrap.dedent(WORK[kind]).format(path=str(path), threads=threads)
    code = CHILD.format(work=work)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    interpreter, peak, seconds = done.stdout.split()
    return int(interpreter) / 1024, int(peak) / 1024, float(seconds), done.stderr.strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=None)
    parser.add_argument("--slices", type=int, default=300)
    args = parser.parse_args()
    import qelvo

    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        array = volume(args.slices)
        np.save(folder / "volume.npy", array)
        container = qelvo.encode(array)
        (folder / "volume.qlv").write_bytes(container)
        forged(folder / "forged.qlv")
        raw, packed = array.nbytes / MIB, len(container) / MIB
        print(f"volume {array.shape} {array.dtype}: {raw:.0f} MiB raw, container {packed:.0f} MiB; threads {args.threads}")
        print("call     interpreter  peak  above   input+output  seconds")
        for kind, file, inout in [("encode", "volume.npy", raw + packed), ("decode", "volume.qlv", raw + packed),
                                  ("forged", "forged.qlv", 0.0)]:
            interpreter, peak, seconds, note = run(kind, folder / file, args.threads)
            print(f"{kind:8} {interpreter:8.0f} {peak:8.0f} {peak - interpreter:6.0f} {inout:10.0f}  {seconds:8.2f}  {note}")


if __name__ == "__main__":
    main()
