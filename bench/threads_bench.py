"""Speed-up of two threads over one, for encode and decode of a volume of several tiles.

Two figures per call:
- the wall-clock ratio of one thread to two, one and two threads alternating so that a change in
  the machine's load hits both alike (medians of the runs);
- the parallelism of a two-thread run read from the scheduler's own accounting: the CPU time of
  all threads over that of the busiest one (the calling thread, with everything it does alone).
  It is the speed-up two idle processors give, and the load of a shared machine does not move it.

The volume is a real CT tiled to 512 x 512 in-plane (smooth noise when the corpus is absent),
64 slices by default: two tiles of 32 slices.

    python bench/threads_bench.py [--slices 64] [--repeats 3]
"""

import argparse
import os
import statistics
import time

import qelvo
from memory_bench import volume


def thread_seconds():
    """CPU seconds of every thread of this process so far, by thread id."""
    seconds = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            seconds[tid] = int(open(f"/proc/self/task/{tid}/schedstat").read().split()[0]) / 1e9
        except FileNotFoundError:  # ended meanwhile
            pass
    return seconds


def parallelism(call):
    """Total CPU over the busiest thread's, for a call on the shared pool (whose workers outlive it)."""
    before, start = thread_seconds(), time.process_time()
    call()
    total, after = time.process_time() - start, thread_seconds()
    spent = [after[tid] - before.get(tid, 0.0) for tid in after]
    spent.append(total - sum(spent))  # threads that ended meanwhile: the one a call computes on
    return total / max(spent)


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--slices", type=int, default=64)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    array = volume(args.slices)
    data = qelvo.encode(array)
    print(f"volume {array.shape} {array.dtype}, {qelvo.info(data)['tiles']} tiles, {os.cpu_count()} processors")
    calls = {"encode": lambda t: qelvo.encode(array, threads=t), "decode": lambda t: qelvo.decode(data, threads=t)}
    for name, call in calls.items():
        seconds = {1: [], 2: []}
        for _ in range(args.repeats):
            for threads in (1, 2):
                seconds[threads].append(timed(lambda: call(threads)))
        one, two = statistics.median(seconds[1]), statistics.median(seconds[2])
        shared = statistics.median(parallelism(lambda: call(None)) for _ in range(args.repeats))
        print(f"{name}: 1 thread {one:.2f} s, 2 threads {two:.2f} s, wall ratio {one / two:.2f}; "
              f"parallelism on the shared pool {shared:.2f}")


if __name__ == "__main__":
    main()
