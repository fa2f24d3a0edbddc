import atexit
import hashlib
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture
def rng():
    return np.random.default_rng(20261212)


def window_letters(dem):
    """The nine 3x3 window cells of every interior cell, as arrays a..i."""
    return {
        "a": dem[:-2, :-2], "b": dem[:-2, 1:-1], "c": dem[:-2, 2:],
        "d": dem[1:-1, :-2], "e": dem[1:-1, 1:-1], "f": dem[1:-1, 2:],
        "g": dem[2:, :-2], "h": dem[2:, 1:-1], "i": dem[2:, 2:],
    }


def horn_sums(dem):
    """Unscaled Horn sums (east minus west, south minus north) of interior cells,
    in the library's order of operations, and the mask of NaN-free windows."""
    w = window_letters(dem)
    gx = (w["i"] + (w["c"] + 2.0 * w["f"])) - (w["g"] + (w["a"] + 2.0 * w["d"]))
    gy = (w["i"] + (w["g"] + 2.0 * w["h"])) - (w["c"] + (w["a"] + 2.0 * w["b"]))
    complete = ~np.any(np.isnan(np.stack(list(w.values()))), axis=0)
    return gx, gy, complete


def scalar_map(fn, *values):
    """Applies a math-module function elementwise (the C library's results)."""
    values = np.broadcast_arrays(*(np.asarray(v, dtype=np.float64) for v in values))
    return np.vectorize(fn, otypes=[np.float64])(*values) if values[0].size else values[0].copy()


# Caps of the instruction sets that vectorised kernels may use; None runs the
# widest this processor has.
ISA_CAPS = [None, "avx2", "baseline"]


# Flags of the library's own build, so the vectorised kernels are the ones
# exercised; VELMORA_CHECK_FLAGS adds to them (the sanitizer run of .ci/run
# instruments the check programs as it does the module).
EXTRA_CHECK_FLAGS = shlex.split(os.environ.get("VELMORA_CHECK_FLAGS", ""))
CHECK_FLAGS = ["-std=c++2b", "-O3", "-ffp-contract=off", "-fno-trapping-math", "-fno-math-errno", "-fopenmp",
               f"-I{ROOT / 'src'}", *EXTRA_CHECK_FLAGS]
# True when the tests run on the sanitizer build: its runtime reserves terabytes
# of address space, so tests that limit the address space cannot run.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
# How much longer child processes may take there.
SLOWDOWN = 10 if SANITIZED else 1
# The compiler itself runs without a preloaded sanitizer runtime.
COMPILER_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
# Objects of library sources, compiled once per test session and shared by
# every check program (each links the whole core).
_objects = {}
_objects_lock = threading.Lock()
_objects_dir = None


def _compiled(compiler, source):
    """The object file of one library source, compiled on first use."""
    global _objects_dir
    with _objects_lock:
        if _objects_dir is None:
            _objects_dir = Path(tempfile.mkdtemp(prefix="velmora-checks-"))
            atexit.register(shutil.rmtree, _objects_dir, True)
        if source in _objects:
            return _objects[source]
    obj = _objects_dir / (source.relative_to(ROOT).as_posix().replace("/", "__") + ".o")
    build = subprocess.run([compiler, *CHECK_FLAGS, "-c", str(source), "-o", str(obj)],
                           capture_output=True, text=True, env=COMPILER_ENV)
    assert build.returncode == 0, build.stderr
    with _objects_lock:
        _objects[source] = obj
    return obj


def run_checks(tmp_path, program, *algorithm_sources, isa_caps=(None,)):
    """Builds a C++ check program under tests/core against the core and the
    given algorithm sources and asserts that it passes under each of the
    instruction-set caps."""
    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler on this machine")
    exe = tmp_path / Path(program).stem
    sources = [ROOT / "tests/core" / program, *sorted((ROOT / "src/core").glob("*.cpp")),
               *(ROOT / "src/algorithms" / s for s in algorithm_sources)]
    # The check program itself is compiled afresh; library sources come from the cache.
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        first = pool.submit(subprocess.run, [compiler, *CHECK_FLAGS, "-c", str(sources[0]), "-o", f"{exe}.o"],
                            capture_output=True, text=True, env=COMPILER_ENV)
        objects = list(pool.map(lambda source: _compiled(compiler, source), sources[1:]))
        build = first.result()
    assert build.returncode == 0, build.stderr
    link = subprocess.run([compiler, "-fopenmp", *EXTRA_CHECK_FLAGS, f"{exe}.o", *map(str, objects), "-o", str(exe)],
                          capture_output=True, text=True, env=COMPILER_ENV)
    assert link.returncode == 0, link.stderr
    for cap in isa_caps:
        env = dict(os.environ)
        env.pop("VELMORA_MAX_ISA", None)
        if cap:
            env["VELMORA_MAX_ISA"] = cap
        run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=120 * SLOWDOWN, env=env)
        assert run.returncode == 0, f"{cap}: {run.stdout}"


def digest(outputs):
    """One hash of the bytes of a list of arrays."""
    return hashlib.sha256(b"".join(o.tobytes() for o in outputs)).hexdigest()


def digest_in_child(outputs_code, **env):
    """Runs `outputs_code` (which builds a list `outputs`, with `velmora` and
    NumPy importable) in a child process that loads the very extension file
    this process uses, with the given environment variables, and returns the
    digest of its outputs."""
    import velmora

    child = textwrap.dedent("""
        import hashlib, importlib.util, sys
        found = importlib.util.spec_from_file_location("velmora", sys.argv[1])
        velmora = importlib.util.module_from_spec(found)
        found.loader.exec_module(velmora)
    """) + textwrap.dedent(outputs_code) + "print(hashlib.sha256(b''.join(o.tobytes() for o in outputs)).hexdigest())\n"
    run = subprocess.run([sys.executable, "-c", child, velmora.__file__], capture_output=True, text=True,
                         env=dict(os.environ, **env), timeout=120 * SLOWDOWN)
    assert run.returncode == 0, run.stderr
    return run.stdout.strip()


def pytest_addoption(parser):
    parser.addoption("--fuzz-long", action="store_true", default=False,
                     help="draw thousands of hostile calls in the robustness tests instead of a few hundred")
