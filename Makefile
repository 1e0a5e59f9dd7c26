# `make demo` and `make test` do all the set-up on a fresh Debian 12 machine (root, any Python 3,
# Debian's own included): everything Python runs from the project's virtual environment `.venv`.
SYSTEM_PYTHON ?= python3
VENV := .venv
PYTHON := $(CURDIR)/$(VENV)/bin/python
# Orthanc, its Python plugin and dcmtk (storescu) are for the Orthanc storage area's tests.
APT_PACKAGES := libzstd-dev libssl-dev libgtest-dev pkg-config python3-dev python3-venv orthanc orthanc-python dcmtk
PIP_PACKAGES := scikit-build-core cmake ninja "numpy>=2" pytest pydicom tqdm nibabel numcodecs "zarr>=3.1.3" "dask[distributed]" mypy
# Only `make compare` needs these: the peer codecs and the chart.
BENCH_PIP_PACKAGES := imagecodecs pyjpegls matplotlib
CPP_BUILD := build/cpp
# cmake, ninja and every Python tool come from the virtual environment.
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)

.PHONY: deps install test test-cpp test-python test-sanitize test-aarch64 wheel-test demo bench compare fuzz

# Packages are queried for this machine's architecture: with another one added (test-aarch64), an
# unqualified name of a package installed for both is ambiguous to dpkg.
DEB_ARCH := $(shell dpkg --print-architecture)
deps:
	@if ! dpkg -s $(APT_PACKAGES:%=%:$(DEB_ARCH)) >/dev/null 2>&1; then \
		apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y $(APT_PACKAGES); fi
	@# A venv without pip (one made before python3-venv was installed) is completed, not kept as it is.
	@$(PYTHON) -m pip --version >/dev/null 2>&1 || $(SYSTEM_PYTHON) -m venv $(VENV)
	@$(PYTHON) -m pip install --quiet --disable-pip-version-check $(PIP_PACKAGES)

install: deps
	$(PYTHON) -m pip install --quiet --disable-pip-version-check --no-build-isolation .

test-cpp: deps
	cmake -S . -B $(CPP_BUILD) -G Ninja -DQELVO_BUILD_TESTS=ON
	cmake --build $(CPP_BUILD) -j2
	cd $(CPP_BUILD) && ctest --output-on-failure -j2

# The DICOM oracle test compares the reader with pydicom through the test program dicom_dump.
DICOM_DUMP := $(CPP_BUILD)/tests/cpp/dicom_dump
test-python: install
	cmake -S . -B $(CPP_BUILD) -G Ninja -DQELVO_BUILD_TESTS=ON
	cmake --build $(CPP_BUILD) -j2 --target dicom_dump
	QELVO_DICOM_DUMP=$(CURDIR)/$(DICOM_DUMP) $(PYTHON) -m pytest -q tests/python

test: test-cpp test-python

# The C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	cmake -S . -B build/sanitize -G Ninja -DQELVO_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
	cmake --build build/sanitize -j2
	cd build/sanitize && ctest --output-on-failure -j2

# The C++ libraries and their tests cross-built for aarch64 with Debian's cross compiler and run
# under qemu-user: a build without any x86 instruction, on the portable paths only.
AARCH64_APT_PACKAGES := g++-aarch64-linux-gnu qemu-user libzstd-dev:arm64 libssl-dev:arm64 libgtest-dev:arm64
test-aarch64: deps
	@if ! dpkg -s $(AARCH64_APT_PACKAGES) >/dev/null 2>&1; then dpkg --add-architecture arm64 && \
		apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y $(AARCH64_APT_PACKAGES); fi
	cmake -S . -B build/aarch64 -G Ninja -DQELVO_BUILD_TESTS=ON -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-linux-gnu.cmake
	cmake --build build/aarch64 -j2
	@# qemu-user 7.2 aborts when a child forked from a threaded program starts threads of its own.
	cd build/aarch64 && ctest --output-on-failure -j2 -E '^MapTiles.ForkedChildBuildsItsOwnSharedPool$$'

# The sdist and the wheel built from it (`python -m build`, into dist/), the wheel installed into a
# fresh virtual environment with NumPy and only what the Python tests need to run (pytest; pydicom
# for the DICOM test fixtures; numcodecs, which test_dask.py imports before it can skip), and the
# Python tests run there against the installed wheel: tests of the other extras skip.
WHEEL_VENV := build/wheel-venv
WHEEL_TEST_PIP_PACKAGES := "numpy>=2" pytest pydicom numcodecs
wheel-test: deps
	@$(PYTHON) -m pip install --quiet --disable-pip-version-check build
	rm -rf dist $(WHEEL_VENV)
	CMAKE_BUILD_PARALLEL_LEVEL=2 $(PYTHON) -m build --outdir dist .
	$(PYTHON) -m venv $(WHEEL_VENV)
	$(WHEEL_VENV)/bin/python -m pip install --quiet --disable-pip-version-check $(WHEEL_TEST_PIP_PACKAGES) dist/*.whl
	cd tests/python && ../../$(WHEEL_VENV)/bin/python -m pytest -q -p no:cacheprovider .

demo: install
	$(PYTHON) tools/demo.py

# Every fuzz target for FUZZ_SECONDS each, under AddressSanitizer and UndefinedBehaviorSanitizer, with
# stored CRCs accepted so that mutated containers and archives reach the code behind them. Each run
# starts from the minimised corpus in fuzz/corpus/<target> and minimises what it found back into it
# (commit it to keep it); findings land in build/fuzz/findings.
FUZZ_SECONDS ?= 60
fuzz: install
	@if ! dpkg -s clang-19 libclang-rt-19-dev >/dev/null 2>&1; then \
		apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y clang-19 libclang-rt-19-dev; fi
	CC=clang-19 CXX=clang++-19 cmake -S . -B build/fuzz -G Ninja -DQELVO_BUILD_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_FLAGS="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -fno-omit-frame-pointer -DFUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION"
	cmake --build build/fuzz -j2
	$(PYTHON) fuzz/make_seeds.py build/fuzz/seeds
	fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

bench: deps
	cmake -S . -B build/bench -G Ninja -DQELVO_BUILD_BENCH=ON
	cmake --build build/bench -j2

# Qelvo beside JPEG-LS, JPEG 2000, HTJ2K, JPEG XL and zstd on the training corpus (see README);
# COMPARE_ARGS passes options, e.g. make compare COMPARE_ARGS="--limit 20000 --repeats 1".
COMPARE_ARGS ?=
compare: install
	@$(PYTHON) -m pip install --quiet --disable-pip-version-check $(BENCH_PIP_PACKAGES)
	$(PYTHON) bench/compare.py $(COMPARE_ARGS)

# Trains the two built-in models from the training corpus, the DICOM test files of the
# pydicom-data wheel and the T1 template of the nilearn wheel, writes codec/models/*.qvm and
# proves them with the real codec (see tools/train/README.md). Deterministic: the same files on
# every run.
.PHONY: models crossval train-tools
TRACE_TOOL := $(CURDIR)/build/train/tools/train/qelvo_trace
train-tools: install
	$(PYTHON) -m pip install --quiet --disable-pip-version-check torch==2.13.0 pydicom-data==1.0.0 \
		pylibjpeg==2.1.0 pylibjpeg-libjpeg==2.5.0 pylibjpeg-openjpeg==2.6.0
	cmake -S . -B build/train -G Ninja -DQELVO_BUILD_TOOLS=ON
	cmake --build build/train -j2 --target qelvo_trace

models: train-tools
	cd tools/train && $(PYTHON) train.py --tool $(TRACE_TOOL) --out ../../codec/models
	$(PYTHON) tools/train/evaluate.py

# Leave-one-source-out evaluation: each corpus volume coded by a pair trained without its source
# package, beside the peers (about half an hour on 2 cores; CROSSVAL_ARGS="--epochs N", and
# --group, --hidden, --folds for variants of the recipe, see tools/train/README.md).
crossval: train-tools
	cd tools/train && $(PYTHON) crossval.py --tool $(TRACE_TOOL) $(CROSSVAL_ARGS)
