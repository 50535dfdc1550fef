#!/usr/bin/env bash
# find_python.sh [X.Y]: prints the path of a working Python X.Y interpreter,
# or without an argument of the newest supported one (3.13 down to 3.10);
# fails when there is none.
set -u
if [ $# -gt 0 ]; then versions=("$1"); else versions=(3.13 3.12 3.11 3.10); fi
for v in "${versions[@]}"; do
  candidates=()
  command -v "python$v" >/dev/null 2>&1 && candidates+=("$(command -v "python$v")")
  if command -v pyenv >/dev/null 2>&1; then
    for p in "$(pyenv root)"/versions/"$v".*/bin/python"$v"; do candidates+=("$p"); done
  fi
  for p in "$HOME"/.pyenv/versions/"$v".*/bin/python"$v" /usr/bin/python"$v" /usr/local/bin/python"$v"; do
    candidates+=("$p")
  done
  for p in "${candidates[@]}"; do
    # A pyenv shim exists even when no such version is selected: run it to be sure.
    if [ -x "$p" ] && "$p" -c "import sys, venv; sys.exit('%d.%d' % sys.version_info[:2] != '$v')" >/dev/null 2>&1; then
      echo "$p"
      exit 0
    fi
  done
done
echo "error: Python ${versions[*]} not found (tried PATH, pyenv, /usr/bin and /usr/local/bin)" >&2
exit 1
