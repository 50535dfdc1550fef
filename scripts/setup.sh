#!/usr/bin/env bash
# setup.sh VENV PYTHON_VERSION build|demo|test: prepares one virtual environment.
#   build: a C++ compiler, the environment (Python PYTHON_VERSION, or the newest
#          supported one when empty) and what building the extension needs;
#   demo:  what the examples need beyond the package's own dependencies;
#   test:  GoogleTest, ccache and the test tools.
# Debian packages are installed only when missing, and only as root.
set -euo pipefail
venv=$1 version=$2 stage=$3
cd "$(dirname "$0")/.."

apt_install() {
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@"
  else
    return 1
  fi
}

case "$stage" in
  build)
    if ! command -v g++ >/dev/null 2>&1; then
      apt_install g++ || { echo "error: no C++ compiler (g++): run as root or install it" >&2; exit 1; }
    fi
    if [ ! -x "$venv/bin/python" ]; then
      python=$(bash scripts/find_python.sh ${version:+"$version"})
      "$python" -m venv "$venv"
    fi
    "$venv/bin/python" -m pip install -q --upgrade pip
    "$venv/bin/python" -m pip install -q -r requirements-build.txt
    ;;
  demo)
    "$venv/bin/python" -m pip install -q -r requirements-demo.txt
    ;;
  test)
    if [ ! -f /usr/include/gtest/gtest.h ]; then
      apt_install libgtest-dev || { echo "error: GoogleTest missing (libgtest-dev): run as root or install it" >&2; exit 1; }
    fi
    # Only a speed-up (every interpreter's build reuses the core's objects).
    command -v ccache >/dev/null 2>&1 || apt_install ccache || echo "note: ccache not found; builds will not share objects" >&2
    "$venv/bin/python" -m pip install -q -r requirements-dev.txt
    ;;
  *)
    echo "usage: setup.sh VENV PYTHON_VERSION build|demo|test" >&2
    exit 2
    ;;
esac
