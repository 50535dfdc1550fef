# make test: set up, build (the C++ benchmarks too, so they keep compiling), run
#   the C++ and Python tests.
# make demo: set up, build, run the main example.
# make test-sanitize: the C++ tests, then the Python tests against the
#   extension, built with AddressSanitizer and UndefinedBehaviorSanitizer.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
CPP_BUILD := build/cpp
JOBS ?= $(shell nproc)

SAN_CPP := build/sanitize-cpp
SAN_PY := build/sanitize-py
SAN_ENV := ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
CMAKE_NINJA = $(VENV)/bin/cmake -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja)

.PHONY: all test demo setup module cpp-tests test-cpp test-python stubtest test-sanitize clean

all: test

$(VENV)/.setup-done: requirements-dev.txt scripts/setup.sh
	bash scripts/setup.sh $(VENV)
	touch $@

setup: $(VENV)/.setup-done

# The persistent build directory (see pyproject.toml) makes reinstalls incremental.
module: setup
	$(PY) -m pip install -q --no-build-isolation --no-deps .

cpp-tests: setup
	$(VENV)/bin/cmake -S . -B $(CPP_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_BUILD_BENCHMARKS=ON -DQUORVEL_BUILD_PYTHON=OFF >/dev/null
	$(VENV)/bin/cmake --build $(CPP_BUILD) -j $(JOBS)

# A second run with the vector and FMA kernels switched off tests the plain paths.
test-cpp: cpp-tests
	$(CPP_BUILD)/tests/cpp/quorvel_tests
	QUORVEL_SIMD=off $(CPP_BUILD)/tests/cpp/quorvel_tests --gtest_brief=1
	$(CPP_BUILD)/tests/capi/quorvel_capi_test

test-python: module
	$(PY) -m pytest -q tests/python

# The stub beside the module must match what the module really exposes.
stubtest: module
	MYPYPATH=python $(PY) -m mypy.stubtest _quorvel --allowlist python/_quorvel.stubtest-allowlist

test: test-cpp test-python stubtest

# CPython itself is not instrumented, so its allocations are not leak-checked;
# the runtimes are preloaded because the interpreter loads the extension late.
test-sanitize: setup
	$(CMAKE_NINJA) -S . -B $(SAN_CPP) -DQUORVEL_SANITIZE=ON -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_BUILD_PYTHON=OFF >/dev/null
	$(VENV)/bin/cmake --build $(SAN_CPP) -j $(JOBS)
	$(SAN_ENV) $(SAN_CPP)/tests/cpp/quorvel_tests
	$(CMAKE_NINJA) -S . -B $(SAN_PY) -DQUORVEL_SANITIZE=ON -DQUORVEL_BUILD_PYTHON=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)" >/dev/null
	$(VENV)/bin/cmake --build $(SAN_PY) -j $(JOBS) --target _quorvel
	$(SAN_ENV) LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so)" \
	  PYTHONPATH=$(SAN_PY) $(PY) -m pytest -q tests/python

demo: module
	$(PY) examples/demo.py

clean:
	rm -rf build
