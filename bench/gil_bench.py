"""Shows that encode and decode release the interpreter lock: the same work done by one Python
thread and split over two (each call with threads=1).

    python3 bench/gil_bench.py"""

import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import qelvo


def run(jobs, thread_count):
    """The time to encode and decode every job on `thread_count` Python threads, and the results
    in job order."""
    def work(array):
        data = qelvo.encode(array, threads=1)
        return data, qelvo.decode(data, threads=1)

    start = time.perf_counter()
    with ThreadPoolExecutor(max_workers=thread_count) as pool:
        futures = [pool.submit(work, array) for array in jobs]
    elapsed = time.perf_counter() - start
    return elapsed, [future.result() for future in futures]


def check(jobs, reference, results):
    """Every job coded to the container the calling thread makes of it, and decoded to itself."""
    for i, (array, (data, restored)) in enumerate(zip(jobs, results)):
        assert data == reference[i], f"job {i}: another container than on the calling thread"
        assert np.array_equal(restored.reshape(array.shape), array), f"job {i}: decodes to other samples"


def main():
    rng = np.random.default_rng(0)
    base = (np.indices((8, 128, 128)).sum(axis=0) * 5).astype(np.uint16)
    jobs = [base + rng.integers(0, 8, size=base.shape, dtype=np.uint16) for _ in range(8)]
    (one, results_one), (two, results_two) = run(jobs, 1), run(jobs, 2)
    reference = [qelvo.encode(array, threads=1) for array in jobs]
    check(jobs, reference, results_one)
    check(jobs, reference, results_two)
    print(f"one thread {one:.2f} s, two threads {two:.2f} s: speed-up {one / two:.2f}")


if __name__ == "__main__":
    main()
