"""Timing helpers shared by the benchmark modules."""
import time
from dataclasses import dataclass, field
from typing import Callable


def best_time(fn: Callable[[], object], repeat: int = 5) -> float:
    """Best wall time of `repeat` calls, after one warm-up call."""
    fn()
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


@dataclass
class Case:
    """One velmora call and the peers that compute the same thing."""

    function: str
    size: str
    run: Callable[[], object]
    peers: dict[str, Callable[[], object]] = field(default_factory=dict)
    repeat: int = 5
    # Factor by which a peer's measured time is multiplied, for peers too slow
    # to run in full and timed on a known fraction of the work.
    scale: dict[str, float] = field(default_factory=dict)


def copy_floor(*arrays, outputs: int = 1):
    """Cost of copying every input once and writing every output once: what
    any function returning new arrays must at least spend."""
    import numpy as np

    def run():
        for a in arrays:
            a.copy()
        for _ in range(outputs):
            np.empty_like(arrays[0]).fill(0.0)

    return run


PEAK = """
import numpy as np, velmora

def resident(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith(field + ":"))

{setup}
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")  # the peak starts again from what the inputs hold now
before = resident("VmRSS")
out = velmora.{call}
print((resident("VmHWM") - before) / {unit}.nbytes)
"""


def peak_above_inputs(setup: str, call: str, unit: str = "dem") -> float:
    """Peak resident memory of one call above what its inputs already hold, in
    grids the size of `unit`, measured in a fresh process that builds the
    inputs with `setup` (the result itself counts as one grid)."""
    import subprocess
    import sys

    code = PEAK.format(setup=setup, call=call, unit=unit)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(run.stdout)
