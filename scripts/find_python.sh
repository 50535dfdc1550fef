#!/usr/bin/env bash
# Prints the path of a working Python 3.13 interpreter, or fails.
set -u
candidates=()
command -v python3.13 >/dev/null 2>&1 && candidates+=("$(command -v python3.13)")
if command -v pyenv >/dev/null 2>&1; then
  for p in "$(pyenv root)"/versions/3.13*/bin/python3.13; do candidates+=("$p"); done
fi
for p in "$HOME"/.pyenv/versions/3.13*/bin/python3.13 /usr/bin/python3.13 /usr/local/bin/python3.13; do
  candidates+=("$p")
done
for p in "${candidates[@]}"; do
  # A pyenv shim exists even when no 3.13 is selected: run it to be sure.
  if [ -x "$p" ] && "$p" -c 'import sys, venv; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; then
    echo "$p"
    exit 0
  fi
done
echo "error: Python 3.13 not found (tried PATH, pyenv and /usr/bin)" >&2
exit 1
