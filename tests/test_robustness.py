"""Every function against hostile arguments, in worker processes with a time
and an address-space limit: only TypeError, ValueError, OverflowError (or the
caller's own exception) may come out; never a signal, a hang or a MemoryError
on a small grid; inputs stay unchanged; outputs are new arrays of their own.

The kinds of the parameters come from the companion package's function
table; the calls are drawn from a fixed seed, so a failure names a call that reproduces.
`--fuzz-long` draws many more calls per function."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import velmora
from conftest import SANITIZED, SLOWDOWN
from velmora_geo.functions import FUNCTIONS

# The hostile values drawn for each kind of parameter of the companion's
# function table.
FUZZ_KIND = {"raster": "grid", "codes": "codes", "mask": "codes", "stack": "grid_list", "pixels": "coordinates",
             "points": "points", "values": "values", "callable": "callable", "int": "count", "float": "float",
             "bool": "flag", "str": "text"}


def kinds_of(name):
    """Each parameter of `name` and the kind of values drawn for it."""
    return {p.name: FUZZ_KIND[p.kind] for p in FUNCTIONS[name].params}


def test_the_table_describes_every_function():
    assert list(FUNCTIONS) == velmora.__all__
    for name in velmora.__all__:
        assert list(kinds_of(name)) == parameters(getattr(velmora, name)), name


def parameters(function):
    return [p.split("=")[0] for p in function.__text_signature__.strip("()").split(", ")]


# The worker: draws the calls of one function from a seed, runs them and
# reports each outcome; a line "call i" before each call names the culprit
# of a crash or a hang.
WORKER = textwrap.dedent(r'''
    import json, math, resource, sys, types
    import numpy as np
    import velmora

    name, seed, calls, kinds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), json.loads(sys.argv[4])
    limit = int(sys.argv[5])
    if limit:
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    fn = getattr(velmora, name)
    rng = np.random.default_rng(seed)

    class Refused(Exception):
        """The caller's own exception, raised from a callback."""

    SHAPES = [(0, 0), (0, 5), (5, 0), (1, 1), (1, 9), (9, 1), (2, 2), (3, 3), (5, 7), (12, 10)]
    HUGE = [2**31, 2**32 - 1, 2**32, 2**40, 2**53 + 1, 2**63 - 1, 2**63, 2**64 - 1]

    def contents(shape):
        pick = rng.integers(9)
        if pick == 0: return np.full(shape, np.nan)
        if pick == 1: return rng.choice([np.inf, -np.inf, 1.0], size=shape)
        if pick == 2: return np.full(shape, 1e308) * rng.choice([1, -1], size=shape)
        if pick == 3: return np.full(shape, 5e-324) * rng.integers(0, 3, size=shape)
        if pick == 4: return np.full(shape, rng.normal())
        if pick == 5: return rng.integers(-3, 4, size=shape).astype(float)
        out = rng.normal(size=shape) * 10.0 ** rng.integers(-3, 4)
        if pick == 6 and out.size: out[rng.random(shape) < 0.3] = np.nan
        return out

    def layout(a):
        """The array as a caller might hand it over: strided, read-only,
        Fortran-ordered, of another dtype or dimension, or not an array."""
        pick = rng.integers(12)
        if pick == 0:
            wide = np.zeros((a.shape[0], 2 * a.shape[1]), a.dtype); wide[:, ::2] = a; return wide[:, ::2]
        if pick == 1: a = a.copy(); a.flags.writeable = False; return a
        if pick == 2: return np.asfortranarray(a)
        if pick == 3: return a.astype(rng.choice([np.float32, np.int64, np.uint8, np.complex128, bool, object]))
        if pick == 4: return a.reshape(-1)
        if pick == 5: return a[None]
        if pick == 6: return a.tolist()
        if pick == 7: return rng.choice([None, "dem", 3.0, b"\x00"])
        if pick == 8: return a[::-1, ::-1]
        return a

    def shape():
        return SHAPES[rng.integers(len(SHAPES))]

    def grid(s):
        return contents(s)

    def codes(s):
        return rng.integers(0, 12 if rng.random() < 0.5 else 256, size=s).astype(np.uint8)

    def points(n):
        p = rng.random((n, 2)) * 12
        if n and rng.random() < 0.3: p[rng.integers(n)] = rng.choice([np.nan, np.inf, -1e308, 1e308])
        if rng.random() < 0.2: p[:] = p[0] if n else p
        return p

    def callable_():
        pick = rng.integers(6)
        if pick == 0:
            def refuse(x): raise Refused()
            return refuse
        if pick == 1: return lambda x: "junk"
        if pick == 2: return lambda x: np.full(x.shape[0] * 3, np.nan)
        if pick == 3: return lambda x: x[:, :0]
        if pick == 4: return lambda x: [1]
        return lambda x: x.sum(axis=1)

    def a_count():
        pick = rng.integers(4)
        if pick == 0: return int(HUGE[rng.integers(len(HUGE))])
        if pick == 1: return int(rng.choice([0, 1, 2, 3, 7]))
        if pick == 2: return rng.choice([-1, 2.5, "3", None, np.uint64(2**64 - 1), np.int8(-1), True])
        return int(rng.integers(0, 30))

    def float_():
        pick = rng.integers(4)
        if pick == 0: return float(rng.choice([np.nan, np.inf, -np.inf, 1e308, -1e308, 5e-324, -0.0, 0.0]))
        if pick == 1: return rng.choice(["1", None, 2**70, complex(1, 1), np.float32(2.5)])
        return float(rng.normal() * 10.0 ** rng.integers(-2, 4))

    def argument(kind, s, n):
        if kind == "grid": return grid(s)
        if kind == "codes": return codes(s)
        if kind == "grid_list":
            return [grid(s) for _ in range(rng.integers(0, 4))]
        if kind == "coordinates": return rng.random((rng.integers(0, 4), rng.integers(0, 4))) * 12
        if kind == "points": return points(n)
        if kind == "values":
            v = rng.normal(size=(n, 1))
            if rng.random() < 0.2: v = rng.normal(size=(max(n + int(rng.integers(-1, 2)), 0), 1))
            return v
        if kind == "callable": return callable_()
        if kind == "count": return a_count()
        if kind == "float": return float_()
        if kind == "text":
            return str(rng.choice(["", "degrees", "percent", "plan", "mean_h", "MEAN_H", "é\u0301", "x" * 300,
                                   "contrast", "entropy", "\x00"]))
        if kind == "flag": return rng.choice([True, False, np.bool_(True), 1, None])
        raise AssertionError(kind)

    def ok_output(out, inputs):
        arrays = [o for o in (out if isinstance(out, tuple) else (out,)) if isinstance(o, np.ndarray)]
        for o in arrays:
            assert o.flags.writeable, "an output is read-only"
            assert o.base is None or type(o.base).__name__ == "PyCapsule", "an output is a view"
            for i in inputs:
                assert not np.shares_memory(o, i), "an output shares an input's memory"

    params = [p.split("=")[0] for p in fn.__text_signature__.strip("()").split(", ")]
    for i in range(calls):
        s = shape(); n = int(rng.choice([0, 1, 2, 3, 4, 8, 30]))
        args = [argument(kinds[p], s, n) for p in params]
        # Arrays in their plain form most of the time, so that calls reach
        # the algorithms; now and then laid out otherwise.
        args = [layout(a) if isinstance(a, np.ndarray) and rng.random() < 0.25 else a for a in args]
        given = int(rng.integers(len(params) - 2, len(params) + 1)) if len(params) > 2 else len(params)
        args = args[:max(given, 1)]
        inputs = [a for a in args if isinstance(a, np.ndarray)] + [
            x for a in args if isinstance(a, list) for x in a if isinstance(x, np.ndarray)]
        before = [(x.copy(), x.dtype, x.shape) for x in inputs]
        print("call", i, flush=True)
        try:
            out = fn(*args)
            outcome = "ok"
            ok_output(out, inputs)
        except (TypeError, ValueError, OverflowError, Refused) as e:
            outcome = type(e).__name__
        except MemoryError as e:
            # Only an output the caller asked to be huge may exhaust memory.
            given = dict(zip(params, args))
            sizes = [given.get(p, 100) for p in ("grid_rows", "grid_cols") if p in params]
            if len(sizes) < 2 or not all(isinstance(a, int) for a in sizes) or sizes[0] * sizes[1] < 2**24:
                print("bad", i, "MemoryError", repr(args)[:1500], flush=True)
                continue
            outcome = "MemoryError"
        except BaseException as e:
            print("bad", i, type(e).__name__, str(e)[:200], repr(args)[:1500], flush=True)
            continue
        for x, (copy, dtype, shp) in zip(inputs, before):
            same = x.tobytes() == copy.tobytes() if dtype != object else all(
                p is q for p, q in zip(x.ravel(), copy.ravel()))
            if x.dtype != dtype or x.shape != shp or not same:
                print("bad", i, "an input changed", repr(args)[:1500], flush=True)
        print("done", i, outcome, flush=True)
''')

# None under the sanitizers, whose runtime reserves terabytes of address space.
ADDRESS_LIMIT = 0 if SANITIZED else 6 * 2**30


def fuzz(name, seed, count, timeout):
    kinds = kinds_of(name)
    env = dict(os.environ, OMP_NUM_THREADS="2")
    try:
        run = subprocess.run([sys.executable, "-c", WORKER, name, str(seed), str(count), json.dumps(kinds),
                              str(ADDRESS_LIMIT)], capture_output=True, text=True, timeout=timeout, env=env)
        stdout, failed = run.stdout, run.returncode != 0
        problem = f"exit status {run.returncode}: {run.stderr[-2000:]}"
    except subprocess.TimeoutExpired as expired:
        stdout = expired.stdout.decode() if isinstance(expired.stdout, bytes) else (expired.stdout or "")
        failed, problem = True, f"no answer within {timeout} s"
    lines = stdout.splitlines()
    bad = [line for line in lines if line.startswith("bad")]
    assert not bad, f"{name} (seed {seed}): " + "\n".join(bad)
    if failed:
        started = [line for line in lines if line.startswith("call")]
        culprit = started[-1] if started else "before the first call"
        pytest.fail(f"{name} (seed {seed}), {culprit}: {problem}")
    outcomes = [line.split()[2] for line in lines if line.startswith("done")]
    assert len(outcomes) == count
    return outcomes


@pytest.mark.parametrize("name", velmora.__all__)
def test_hostile_arguments(name, request):
    long = request.config.getoption("--fuzz-long")
    count = 300 if long else 4
    fuzz(name, seed=sum(map(ord, name)), count=count, timeout=(600 if long else 60) * SLOWDOWN)


def valid_arguments(name, rng, shape=(24, 31)):
    """Arguments of a call of `name` that computes: every required parameter
    given a value of its kind, the optional ones left at their defaults."""
    fn = getattr(velmora, name)
    rows, cols = shape
    dem = rng.normal(size=shape).cumsum(axis=0).cumsum(axis=1) + rng.random(shape)
    dem[rng.random(shape) < 0.02] = np.nan
    dem[0, 0] = 0.0  # the default observer, source and pour cell
    codes = velmora.flow_direction_d8(velmora.fill_depressions(dem))
    n = 40
    made = {
        "grid": lambda: dem.copy(),
        "codes": lambda: codes.copy(),
        "grid_list": lambda: [dem.copy(), rng.random(shape)],
        "coordinates": lambda: rng.random((5, 4)) * min(rows, cols),
        "points": lambda: rng.random((n, 2)) * 100.0,
        "values": lambda: rng.random((n, 1)),
        "callable": lambda: (lambda x: x.sum(axis=1)),
    }
    arguments = []
    for p, kind in kinds_of(name).items():
        if not FUNCTIONS[name].params[len(arguments)].required:
            break
        arguments.append(made[kind]() if p != "stream_mask" else
                         (velmora.flow_accumulation_d8(codes) > 5).astype(np.uint8))
    if name == "cost_distance_compute":
        arguments[0] = np.abs(arguments[0])
    return arguments
