"""The module over the life of a process: no memory or references lost over
thousands of calls (error paths included), the same bits whatever the number
of threads, the instruction set or the Python threads calling at once, and a
working module in a child forked after the parent computed."""
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

import velmora
from conftest import ISA_CAPS, SANITIZED, digest, digest_in_child

TESTS = str(Path(__file__).parent)

# Every function once on a grid that splits into several parallel pieces,
# from a fixed seed, so that a child process computes the very same calls
# (this process runs them on every core).
TABLE_OUTPUTS = f"""
import sys
import numpy as np
sys.path.insert(0, {TESTS!r})
from test_robustness import valid_arguments
outputs = []
for name in velmora.__all__:
    out = getattr(velmora, name)(*valid_arguments(name, np.random.default_rng(1), (100, 600)))
    for o in (out if isinstance(out, tuple) else (out,)):
        outputs.append(np.asarray(o, dtype=np.float64) if not isinstance(o, np.ndarray) else o)
"""


@pytest.fixture(scope="module")
def table_outputs():
    namespace = {"velmora": velmora}
    exec(TABLE_OUTPUTS, namespace)
    return namespace["outputs"]


# VELMORA_POISON fills every block of cells the library hands out with a NaN
# pattern, so that a cell no kernel wrote would change the results.
@pytest.mark.parametrize("env", [{"OMP_NUM_THREADS": "1"}, {"VELMORA_POISON": "1"}] +
                         [{"VELMORA_MAX_ISA": cap} for cap in ISA_CAPS if cap])
def test_every_function_gives_the_same_bits_for_any_thread_count_and_instruction_set(table_outputs, env):
    assert digest_in_child(TABLE_OUTPUTS, **env) == digest(table_outputs)


def test_python_threads_calling_different_functions_at_once_get_the_serial_results():
    from test_robustness import valid_arguments

    calls = [(name, valid_arguments(name, np.random.default_rng(i), (120, 500)))
             for i, name in enumerate(velmora.__all__)]
    serial = [getattr(velmora, name)(*args) for name, args in calls]
    with ThreadPoolExecutor(max_workers=4) as pool:
        # Each function twice, in a different order, so that different ones overlap.
        at_once = list(pool.map(lambda call: getattr(velmora, call[0])(*call[1]), calls + calls[::-1]))
    assert digest_of(at_once[:len(calls)]) == digest_of(serial)
    assert digest_of(at_once[len(calls):][::-1]) == digest_of(serial)


def digest_of(results):
    arrays = []
    for out in results:
        arrays.extend(np.asarray(o, dtype=np.float64) if not isinstance(o, np.ndarray) else o
                      for o in (out if isinstance(out, tuple) else (out,)))
    return digest(arrays)


def run_child(code, timeout=300):
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         timeout=timeout)
    assert run.returncode == 0, run.stderr
    return run.stdout.split()


def test_a_child_forked_after_the_parent_computed_computes_the_same():
    lines = run_child(f"""
        import os, sys
        import numpy as np, velmora
        sys.path.insert(0, {TESTS!r})
        from test_robustness import valid_arguments
        names = ["slope", "focal_median", "fill_depressions", "breach_fill", "viewshed_compute", "idw_interpolation",
                 "haralick_glcm_compute", "kmeans_compute", "flow_accumulation_mfd_compute"]
        calls = [(n, valid_arguments(n, np.random.default_rng(3), (200, 900))) for n in names]
        def digest():
            import hashlib
            h = hashlib.sha256()
            for n, a in calls:
                out = getattr(velmora, n)(*a)
                for o in (out if isinstance(out, tuple) else (out,)):
                    h.update(np.asarray(o).tobytes())
            return h.hexdigest()
        parent = digest()
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.write(write, digest().encode())
            os._exit(0)
        os.close(write)
        child = os.read(read, 100).decode()
        _, status = os.waitpid(pid, 0)
        print(status == 0, child == parent)
    """)
    assert lines == ["True", "True"]


LEAK_CHILD = f"""
import sys
import numpy as np, velmora
sys.path.insert(0, {TESTS!r})
from test_robustness import valid_arguments

def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096

repeats = int(sys.argv[1])
for name in velmora.__all__:
    fn = getattr(velmora, name)
    args = valid_arguments(name, np.random.default_rng(0), (12, 17))
    params = fn.__text_signature__.strip("()").split(", ")
    if "grid_rows" in fn.__text_signature__:
        args += [args[1].shape[0] // 2 + 1, 9]  # a small output grid
    arrays = [a for a in args if isinstance(a, np.ndarray)]
    # Error paths: an array of the wrong type, and a value refused after the
    # arrays were taken (a string where the last parameter belongs).
    wrong_type = [np.zeros((3, 3), dtype=np.int64)] + args[1:]
    defaults = [eval(p.split("=")[1]) for p in params[len(args):]]
    refused = args + defaults[:-1] + ["x"] if defaults else None

    def run(count):
        for _ in range(count):
            fn(*args)
            for bad in (wrong_type, refused):
                if bad is None:
                    continue
                try:
                    fn(*bad)
                except (TypeError, ValueError, OverflowError):
                    pass

    run(repeats // 4)  # caches and pools reach their working size
    counts = [sys.getrefcount(a) for a in arrays]
    before = resident()
    run(repeats)
    print(name, resident() - before, [sys.getrefcount(a) for a in arrays] == counts, flush=True)
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime holds freed memory in quarantine")
def test_thousands_of_calls_and_refusals_keep_memory_and_references_flat():
    run = subprocess.run([sys.executable, "-c", LEAK_CHILD, "2000"], capture_output=True, text=True, timeout=900)
    assert run.returncode == 0, run.stderr
    results = [line.split() for line in run.stdout.splitlines()]
    assert [name for name, _, _ in results] == velmora.__all__
    assert [name for name, _, kept in results if kept != "True"] == []
    assert [(name, int(growth)) for name, growth, _ in results if int(growth) >= 1 << 20] == []
