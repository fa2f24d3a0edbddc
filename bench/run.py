"""Runs every benchmark module and prints velmora's time against its peers.

    python bench/run.py [module-name-substring ...]

Ratio = peer time / velmora time: above 1 means velmora is faster.
"""
import importlib
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import best_time  # noqa: E402

MODULES = ["bench_terrain", "bench_terrain_filters", "bench_hydrology", "bench_statistics", "bench_breach",
           "bench_networks", "bench_flow", "bench_imagery", "bench_morphology", "bench_texture", "bench_radiation",
           "bench_visibility", "bench_horizons", "bench_interpolation", "bench_classification", "bench_landscape", "bench_geo"]


def frame_overheads():
    """Import time of the module (fresh interpreter) and per-call overhead."""
    import numpy as np

    import velmora

    code = "import time; t = time.perf_counter(); import velmora; print(time.perf_counter() - t)"
    imports = [float(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True).stdout)
               for _ in range(5)]
    one = np.ones((1, 1))
    calls = 100_000
    start = time.perf_counter()
    for _ in range(calls):
        velmora.slope(one)
    per_call = (time.perf_counter() - start) / calls
    print(f"import velmora: {min(imports) * 1e3:.1f} ms    slope on 1x1: {per_call * 1e6:.2f} us per call")


def concurrent_calls():
    """Two threads each calling a parallel function at once, against the same
    two calls one after another: the calls share the cores."""
    import threading

    import numpy as np

    import velmora

    dem = np.random.default_rng(0).random((2048, 2048)) * 100

    def call():
        velmora.dev_compute(dem, radius=10)

    def both_at_once():
        threads = [threading.Thread(target=call) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    serial = best_time(lambda: (call(), call()), 3)
    concurrent = best_time(both_at_once, 3)
    print(f"two dev_compute calls on 2048x2048: one after another {serial:.3f} s, "
          f"from two threads at once {concurrent:.3f} s")


def main(filters):
    print(f"threads: OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}, cpus={os.cpu_count()}")
    frame_overheads()
    concurrent_calls()
    header = f"{'function':<28}{'size':>11}{'velmora s':>11}  {'peer':<14}{'peer s':>9}{'ratio':>8}"
    print(header)
    print("-" * len(header))
    for name in MODULES:
        if filters and not any(f in name for f in filters):
            continue
        module = importlib.import_module(name)
        # cases() and every <family>_cases() of the module, in definition order.
        groups = [fn for attr, fn in vars(module).items() if attr == "cases" or attr.endswith("_cases")]
        for case in (case for group in groups for case in group()):
            ours = best_time(case.run, case.repeat)
            if not case.peers:
                print(f"{case.function:<28}{case.size:>11}{ours:>11.4f}  {'(no peer)':<14}")
            first = True
            for peer, fn in case.peers.items():
                theirs = best_time(fn, case.repeat) * case.scale.get(peer, 1.0)
                label = f"{case.function:<28}{case.size:>11}{ours:>11.4f}" if first else " " * 50
                print(f"{label}  {peer:<14}{theirs:>9.4f}{theirs / ours:>8.2f}")
                first = False


if __name__ == "__main__":
    main(sys.argv[1:])
