# make test: set up, build (the C++ benchmarks too, so they keep compiling), run
#   the C++ and Python tests (the Python tests on every supported interpreter
#   the machine has).
# make demo: set up, build, run the main example.
# make test-sanitize: the C++ tests, then the Python tests against the
#   extension, built with AddressSanitizer and UndefinedBehaviorSanitizer.
SHELL := /bin/bash
VENV := .venv
# The interpreter version of $(VENV); empty: the newest supported one found.
PYTHON :=
PY := $(VENV)/bin/python
PYTHON_VERSIONS := 3.10 3.11 3.12 3.13
CPP_BUILD := build/cpp
JOBS ?= $(shell nproc)

SAN_CPP := build/sanitize-cpp
SAN_PY := build/sanitize-py
SAN_ENV := ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
CMAKE_NINJA = $(VENV)/bin/cmake -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja)

# With ccache, each interpreter's build reuses the core's objects: only the
# binding differs between them. Expanded when a recipe runs, so a ccache that
# the set-up has just installed counts.
# One compiler name for the C++ tests and the extension (scikit-build-core
# passes CXX on), so that they share the core's objects too.
export CXX
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
LAUNCHER = $(if $(CMAKE_CXX_COMPILER_LAUNCHER),,$(if $(shell command -v ccache 2>/dev/null),CMAKE_CXX_COMPILER_LAUNCHER=ccache))

.PHONY: all test demo setup setup-test module cpp-tests test-cpp test-python test-python-versions stubtest \
  test-sanitize clean

all: test

SETUP_DEPS := scripts/setup.sh scripts/find_python.sh
$(VENV)/.setup-build: requirements-build.txt $(SETUP_DEPS)
	bash scripts/setup.sh $(VENV) "$(PYTHON)" build
	touch $@
$(VENV)/.setup-demo: $(VENV)/.setup-build requirements-demo.txt
	bash scripts/setup.sh $(VENV) "$(PYTHON)" demo
	touch $@
$(VENV)/.setup-test: $(VENV)/.setup-demo requirements-dev.txt
	bash scripts/setup.sh $(VENV) "$(PYTHON)" test
	touch $@

setup: $(VENV)/.setup-build
setup-test: $(VENV)/.setup-test

# The persistent build directory (see pyproject.toml, one per interpreter)
# makes reinstalls incremental; pip brings the package's own dependencies.
module: setup
	$(LAUNCHER) $(PY) -m pip install -q --no-build-isolation .

cpp-tests: setup-test
	$(LAUNCHER) $(CMAKE_NINJA) -S . -B $(CPP_BUILD) -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_BUILD_BENCHMARKS=ON \
	  -DQUORVEL_BUILD_PYTHON=OFF >/dev/null
	$(LAUNCHER) $(VENV)/bin/cmake --build $(CPP_BUILD) -j $(JOBS)

# A second run with the vector and FMA kernels switched off tests the plain paths.
test-cpp: cpp-tests
	$(CPP_BUILD)/tests/cpp/quorvel_tests
	QUORVEL_SIMD=off $(CPP_BUILD)/tests/cpp/quorvel_tests --gtest_brief=1
	$(CPP_BUILD)/tests/capi/quorvel_capi_test

PYTEST_ARGS ?=
test-python: setup-test module
	$(PY) -m pytest -q tests/python $(PYTEST_ARGS)

# The Python suite and the stub check on every other supported interpreter
# found, each in its own environment (.venv-3.X) and build directory; all run,
# then any failure fails. The Dask tests run on the main interpreter only:
# each starts clusters and waits on timeouts, and a loaded machine running
# them four times over timed them out.
test-python-versions: setup
	@main=$$($(PY) -c 'import sys; print("%d.%d" % sys.version_info[:2])'); failed=""; \
	for v in $(PYTHON_VERSIONS); do \
	  [ "$$v" = "$$main" ] && continue; \
	  if ! bash scripts/find_python.sh $$v >/dev/null 2>&1; then echo "Python $$v: not on this machine, skipped"; continue; fi; \
	  echo "=== Python $$v"; \
	  $(MAKE) --no-print-directory test-python stubtest VENV=.venv-$$v PYTHON=$$v \
	    PYTEST_ARGS="--ignore=tests/python/package/test_dask.py --ignore=tests/python/package/test_dask_ranks.py --ignore=tests/python/package/test_dask_resume.py" || failed="$$failed $$v"; \
	done; \
	if [ -n "$$failed" ]; then echo "Python suite failed on:$$failed"; exit 1; fi

# The stub beside the module must match what the module really exposes.
stubtest: setup-test module
	MYPYPATH=python $(PY) -m mypy.stubtest _quorvel --allowlist python/_quorvel.stubtest-allowlist

test: test-cpp test-python stubtest test-python-versions

# CPython itself is not instrumented, so its allocations are not leak-checked;
# the runtimes are preloaded because the interpreter loads the extension late.
test-sanitize: setup-test
	$(CMAKE_NINJA) -S . -B $(SAN_CPP) -DQUORVEL_SANITIZE=ON -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_BUILD_PYTHON=OFF >/dev/null
	$(VENV)/bin/cmake --build $(SAN_CPP) -j $(JOBS)
	$(SAN_ENV) $(SAN_CPP)/tests/cpp/quorvel_tests
	$(CMAKE_NINJA) -S . -B $(SAN_PY) -DQUORVEL_SANITIZE=ON -DQUORVEL_BUILD_PYTHON=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)" >/dev/null
	$(VENV)/bin/cmake --build $(SAN_PY) -j $(JOBS) --target _quorvel
	$(SAN_ENV) LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so)" \
	  PYTHONPATH=$(SAN_PY) $(PY) -m pytest -q tests/python

demo: $(VENV)/.setup-demo module
	$(PY) examples/demo.py

clean:
	rm -rf build
