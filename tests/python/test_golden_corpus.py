"""The coded format pinned on real data: the SHA-256 of the container of every training-corpus volume,
coded with the default options, must not change with the thread count, the kernel or any speed work.
A change here means containers written before no longer decode; the built-in model files are the only
legitimate reason, and their table rows change in the same commit."""

import hashlib
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import qelvo

HERE = Path(__file__).resolve().parent
CORPUS = HERE.parents[1].parent / "shared" / "corpus" / "train"
SMALL = 1_000_000  # samples: volumes up to this size are also coded with every kernel


def golden_rows():
    lines = (HERE / "golden_corpus.tsv").read_text().splitlines()[1:]
    return [tuple(line.split("\t")) for line in lines]


ROWS = golden_rows() if CORPUS.is_dir() else []
pytestmark = pytest.mark.skipif(not ROWS, reason="the corpus is not present")


@pytest.mark.parametrize("name, size, digest", ROWS, ids=[row[0] for row in ROWS])
def test_corpus_containers_are_unchanged(name, size, digest):
    array = np.load(CORPUS / name)
    threads = 1 if array.size <= SMALL else None
    data = qelvo.encode(array, threads=threads)
    assert (len(data), hashlib.sha256(data).hexdigest()) == (int(size), digest)


FORCED_KERNEL = """
import hashlib, sys
from pathlib import Path
import numpy as np
import qelvo
corpus, small = Path(sys.argv[1]), int(sys.argv[2])
for name in sys.argv[3:]:
    array = np.load(corpus / name)
    if array.size <= small:
        print(name, hashlib.sha256(qelvo.encode(array, threads=2)).hexdigest())
"""


@pytest.mark.parametrize("kernel", ["scalar", "avx2", "avx512-vnni"])
def test_every_kernel_writes_the_same_containers(kernel):
    names = [row[0] for row in ROWS]
    done = subprocess.run(
        [sys.executable, "-c", FORCED_KERNEL, str(CORPUS), str(SMALL), *names],
        env={**os.environ, "QELVO_KERNEL": kernel}, capture_output=True, text=True, check=True, timeout=600,
    )
    coded = dict(line.split() for line in done.stdout.splitlines())
    expected = {name: digest for name, _, digest in ROWS if name in coded}
    assert len(coded) >= 10
    assert coded == expected
