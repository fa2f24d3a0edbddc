"""Ctrl-C during a long call: the call stops within a fraction of a second,
raises KeyboardInterrupt (or whatever the signal handler raises), returns no
partial result and leaves the module usable."""
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import velmora

SETUP = """
import numpy as np, velmora, signal, sys, time
# A child started with SIGINT ignored (a background job of a shell without job
# control) would keep ignoring it: give it Python's own handler.
signal.signal(signal.SIGINT, signal.default_int_handler)
rng = np.random.default_rng(7)

def rough(n):
    return np.cumsum(np.cumsum(rng.normal(size=(n, n)), 0), 1)

def closed_lake(n, share=0.06):
    # A flat lake at the grid's lowest level: every lake cell is a pit whose
    # search covers the whole lake.
    dem = rng.random((n, n)) * 10 + 100
    k = int(n * share ** 0.5)
    dem[(n - k) // 2:(n + k) // 2, (n - k) // 2:(n + k) // 2] = 0.0
    return dem
"""

# Each call runs for seconds when left alone.
LONG_CALLS = {
    "breach_fill of a closed lake": ("dem = closed_lake(512)", "velmora.breach_fill(dem)"),
    "horizon scan of unbounded reach": ("dem = rough(3000)",
                                        "velmora.horizon_angle_map_compute(dem, 1.0, 30.0, 2**64 - 1)"),
    "IDW from many points": ("pts = rng.random((200000, 2)) * 512; vals = rng.random((200000, 1))",
                             "velmora.idw_interpolation(pts, vals, 512, 512, 1.0, 2.0)"),
    "focal median of a large radius": ("data = rng.random((2048, 2048))", "velmora.focal_median(data, 200, True)"),
    "facet flow accumulation of a large grid": ("dem = rough(2048)", "velmora.flow_accumulation_tfga_compute(dem)"),
    "a tile's flood in the companion's compiled stages": (
        "import _velmora_tiles; dem = rough(4000)",
        "_velmora_tiles.flat_fill_tile(dem, (0, 0, 4000, 4000, 4000, 4000), None)"),
}

# Calls signalled later than the others, so that at this machine's usual
# speed the signal lands in their second stage: the sweep, whose weights are
# computed ahead on the pool, after the fill.
LATE_SIGNAL = {"facet flow accumulation of a large grid": 0.75}

CHILD = SETUP + """
{setup}
small = np.arange(42.0).reshape(6, 7) ** 1.5
expected = velmora.slope(small, 1.0)
print("ready", flush=True)
try:
    {call}
    print("finished", flush=True)
except {caught}:
    print("stopped", flush=True)
print("after", np.array_equal(velmora.slope(small, 1.0), expected, equal_nan=True), flush=True)
"""


def interrupt_child(setup, call, caught="KeyboardInterrupt", prelude="", signum=signal.SIGINT, delay=0.5):
    """Starts the call in a child, signals it `delay` seconds later; returns
    the lines the child printed after the signal and the seconds until the
    first."""
    code = CHILD.format(setup=prelude + setup, call=call, caught=caught)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n", child.stderr.read()
        time.sleep(delay)
        sent = time.perf_counter()
        child.send_signal(signum)
        first = child.stdout.readline()
        latency = time.perf_counter() - sent
        # Through the same reader: the first read may have taken more than a line.
        rest, errors = child.stdout.read(), child.stderr.read()
        child.wait(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, errors
    return [first.strip(), *rest.split("\n")[:-1]], latency


@pytest.mark.parametrize("case", LONG_CALLS)
def test_long_call_stops_on_ctrl_c_and_the_module_stays_usable(case):
    lines, latency = interrupt_child(*LONG_CALLS[case], delay=LATE_SIGNAL.get(case, 0.5))
    assert lines == ["stopped", "after True"]
    assert latency < 0.2


def test_a_signal_handlers_own_exception_stops_the_call():
    prelude = textwrap.dedent("""
        class Deadline(Exception):
            pass
        def expire(signum, frame):
            raise Deadline()
        signal.signal(signal.SIGUSR1, expire)
    """)
    lines, latency = interrupt_child(*LONG_CALLS["IDW from many points"], caught="Deadline", prelude=prelude,
                                     signum=signal.SIGUSR1)
    assert lines == ["stopped", "after True"]
    assert latency < 0.2


def test_a_handler_that_returns_lets_the_call_finish():
    # Asking the handlers is not a stop in itself: a handler that only takes
    # note leaves the result whole.
    code = SETUP + textwrap.dedent("""
        import os, threading
        seen = []
        signal.signal(signal.SIGUSR1, lambda signum, frame: seen.append(signum))
        dem = closed_lake(300)
        expected = velmora.breach_fill(dem)
        timer = threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGUSR1))
        timer.start()
        out = velmora.breach_fill(dem)
        timer.join()
        print(seen == [signal.SIGUSR1], np.array_equal(out, expected))
    """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["True", "True"]
