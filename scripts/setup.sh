#!/usr/bin/env bash
# Fresh-machine set-up: system packages when missing, then the virtual
# environment with the Python build and test dependencies.
set -euo pipefail
venv=${1:-.venv}

need=()
command -v g++ >/dev/null 2>&1 || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
  else
    echo "error: missing system packages: ${need[*]} (run as root or install them)" >&2
    exit 1
  fi
fi

if [ ! -x "$venv/bin/python" ]; then
  python=$(bash "$(dirname "$0")/find_python.sh")
  "$python" -m venv "$venv"
fi
"$venv/bin/python" -m pip install -q --upgrade pip
"$venv/bin/python" -m pip install -q -r requirements-dev.txt
