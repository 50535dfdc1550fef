"""Trained models keep every bit whichever kernels run: the golden fingerprints
match the committed ones with the vector and FMA paths on and switched off."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

GOLDEN = Path(__file__).resolve().parents[3] / "benchmarks" / "golden.py"


@pytest.mark.parametrize("simd", ["on", "off"])
def test_golden_fingerprints_match(simd):
    env = dict(os.environ)
    env.pop("QUORVEL_SIMD", None)
    if simd == "off":
        env["QUORVEL_SIMD"] = "off"
    run = subprocess.run([sys.executable, str(GOLDEN), "--check"], env=env, capture_output=True, text=True)
    expected = (GOLDEN.parent / "golden_fingerprints.txt").read_text()
    assert run.stdout == expected
    assert run.returncode == 0, run.stderr
