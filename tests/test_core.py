"""The core's own checks (raster, errors, elementwise math), compiled from tests/core with the C++
compiler the package was built with."""
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def test_raster_core(tmp_path):
    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler on this machine")
    exe = tmp_path / "core_checks"
    sources = [ROOT / "tests/core/core_checks.cpp", ROOT / "src/core/error.cpp", ROOT / "src/core/fastmath.cpp"]
    flags = ["-std=c++2b", "-O2", "-ffp-contract=off", "-fno-trapping-math", "-fopenmp", f"-I{ROOT / 'src'}"]
    build = subprocess.run([compiler, *flags, *map(str, sources), "-o", str(exe)], capture_output=True, text=True)
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout
