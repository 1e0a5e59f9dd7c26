"""The coded format pinned: the SHA-256 of the container of every small fixed volume of
golden_cases.py (golden_small.tsv) and of every training-corpus volume coded with the default
options (golden_corpus.tsv) must not change with the thread count, the kernel or any speed work.
A change here means containers written before no longer decode. The small volumes coded with the
hand-written test models pin the format independently of training; the rows coded with the
built-in models (all corpus rows and the small "builtin" rows) may change only with the built-in
model files, in the same commit."""

import hashlib
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import corpus
import golden_cases
import qelvo

HERE = Path(__file__).resolve().parent
CORPUS = corpus.TRAIN
SMALL = 1_000_000  # samples: volumes up to this size are also coded with every kernel


def golden_rows(table):
    lines = (HERE / table).read_text().splitlines()[1:]
    return [tuple(line.split("\t")) for line in lines]


SMALL_ROWS = golden_rows("golden_small.tsv")
ROWS = golden_rows("golden_corpus.tsv") if CORPUS.is_dir() else []


def sized_digest(data):
    return len(data), hashlib.sha256(data).hexdigest()


def test_the_small_table_covers_every_case():
    assert [row[0] for row in SMALL_ROWS] == list(golden_cases.CASES)


@pytest.mark.parametrize("name, size, digest", SMALL_ROWS, ids=[row[0] for row in SMALL_ROWS])
def test_small_containers_are_unchanged(name, size, digest):
    for threads in (1, 3):
        data = golden_cases.encode_case(name, threads)
        assert sized_digest(data) == (int(size), digest), f"{threads} threads"
    array = golden_cases.CASES[name][0]
    assert np.array_equal(golden_cases.decode_case(name, data).reshape(array.shape), array)


@pytest.mark.skipif(not ROWS, reason="the corpus is not present")
@pytest.mark.parametrize("name, size, digest", ROWS, ids=[row[0] for row in ROWS])
def test_corpus_containers_are_unchanged(name, size, digest):
    array = np.load(CORPUS / name)
    threads = 1 if array.size <= SMALL else None
    data = qelvo.encode(array, threads=threads)
    assert sized_digest(data) == (int(size), digest)


FORCED_KERNEL = """
import hashlib, sys
from pathlib import Path
import numpy as np
sys.path.insert(0, sys.argv[1])
import golden_cases
import qelvo
import qelvo
corpus, small = Path(sys.argv[2]), int(sys.argv[3])
for name in golden_cases.CASES:
    print(name, hashlib.sha256(golden_cases.encode_case(name, 2)).hexdigest())
for name in sys.argv[4:]:
    array = np.load(corpus / name)
    if array.size <= small:
        print(name, hashlib.sha256(qelvo.encode(array, threads=2)).hexdigest())
"""


@pytest.mark.parametrize("kernel", ["scalar", "avx2", "avx512-vnni"])
def test_every_kernel_writes_the_same_containers(kernel):
    names = [row[0] for row in ROWS]
    done = subprocess.run(
        [sys.executable, "-c", FORCED_KERNEL, str(HERE), str(CORPUS), str(SMALL), *names],
        env={**os.environ, "QELVO_KERNEL": kernel}, capture_output=True, text=True, check=True, timeout=600,
    )
    coded = dict(line.split() for line in done.stdout.splitlines())
    expected = {name: digest for name, _, digest in SMALL_ROWS + ROWS if name in coded}
    assert len(coded) >= len(SMALL_ROWS) + (10 if ROWS else 0)
    assert coded == expected
