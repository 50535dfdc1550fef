# make test: set up, build, run the C++ and Python tests.
# make demo: set up, build, run the main example.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
CPP_BUILD := build/cpp
JOBS ?= $(shell nproc)

.PHONY: all test demo setup module cpp-tests test-cpp test-python bench clean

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
	  -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_BUILD_PYTHON=OFF >/dev/null
	$(VENV)/bin/cmake --build $(CPP_BUILD) -j $(JOBS)

# A second run with the vector and FMA kernels switched off tests the plain paths.
test-cpp: cpp-tests
	$(CPP_BUILD)/tests/cpp/quorvel_tests
	QUORVEL_SIMD=off $(CPP_BUILD)/tests/cpp/quorvel_tests --gtest_brief=1

test-python: module
	$(PY) -m pytest -q tests/python

test: test-cpp test-python

demo: module
	$(PY) examples/demo.py

clean:
	rm -rf build
