"""Checks of the C++ layers that Python cannot reach (the raster core, rasters
with a nodata value, algorithm outputs Python never sees), compiled from
tests/core with the C++ compiler the package was built with."""
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

# Each check program and the library sources it is built with.
CHECKS = {
    "core_checks": ["src/core/error.cpp"],
    "terrain_checks": ["src/core/error.cpp", "src/core/parallel.cpp", "src/algorithms/terrain/aspect.cpp",
                       "src/algorithms/terrain/position.cpp", "src/algorithms/terrain/vrm.cpp"],
}


@pytest.mark.parametrize("name", CHECKS)
def test_compiled_checks(tmp_path, name):
    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler on this machine")
    exe = tmp_path / name
    sources = [ROOT / f"tests/core/{name}.cpp", *(ROOT / s for s in CHECKS[name])]
    build = subprocess.run([compiler, "-std=c++2b", "-O1", "-ffp-contract=off", f"-I{ROOT / 'src'}",
                            *map(str, sources), "-o", str(exe)], capture_output=True, text=True)
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout
