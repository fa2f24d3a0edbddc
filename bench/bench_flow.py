"""Multiple-flow-direction accumulation, D-infinity, cost distance and valley
depth against pysheds, scikit-image and vectorised NumPy (each peer only when
installed: `pip install ".[bench]"`), with the peak memory of each velmora
call measured in a process of its own."""
import math
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np

import velmora
from bench_hydrology import N, add_peer, hydro_dem, pysheds_grid
from harness import Case, best_time

SQRT2 = 1.4142135623730951
# Neighbours in D8 order (east, then counter-clockwise): row offset, column offset.
D8 = [(0, 1), (-1, 1), (-1, 0), (-1, -1), (0, -1), (1, -1), (1, 0), (1, 1)]
FACETS = [(0, 1, 0.0, 1.0), (2, 1, math.pi / 2, -1.0), (2, 3, math.pi / 2, 1.0), (4, 3, math.pi, -1.0),
          (4, 5, math.pi, 1.0), (6, 5, 3 * math.pi / 2, -1.0), (6, 7, 3 * math.pi / 2, 1.0),
          (0, 7, 2 * math.pi, -1.0)]


def cost_of(dem):
    """A cost surface from the terrain: steepness plus a floor."""
    gy, gx = np.gradient(dem)
    return np.ascontiguousarray(np.hypot(gx, gy) + 0.1)


def numpy_dinf(dem, cell_size=1.0):
    """The D-infinity facet rule vectorised over the grid: one pass per facet
    (edge cells without a facet are left at -1; the fallback is left out)."""
    rows, cols = dem.shape
    padded = np.pad(dem, 1, constant_values=np.nan)
    nb = [padded[1 + dr:1 + dr + rows, 1 + dc:1 + dc + cols] for dr, dc in D8]
    best = np.zeros(dem.shape)
    angle = np.full(dem.shape, -1.0)
    with np.errstate(all="ignore"):
        for e1, e2, base, sign in FACETS:
            s1 = (dem - nb[e1]) / cell_size
            s2 = (nb[e1] - nb[e2]) / cell_size
            r = np.arctan2(s2, s1)
            s = np.sqrt(s1 * s1 + s2 * s2)
            below, above = r < 0, r > math.pi / 4
            s = np.where(below, s1, np.where(above, (dem - nb[e2]) / (SQRT2 * cell_size), s))
            r = np.where(below, 0.0, np.where(above, math.pi / 4, r))
            better = s > best
            a = np.mod(sign * r + base, 2 * math.pi)
            best = np.where(better, s, best)
            angle = np.where(better, a, angle)
    return angle


def skimage_valley_depth(dem):
    """Valley depth by morphological reconstruction of the inverted DEM."""
    from skimage.morphology import reconstruction

    inverted = dem.max() - dem
    seed = inverted.copy()
    seed[1:-1, 1:-1] = inverted.max()
    return reconstruction(seed, inverted, method="erosion") - inverted


def mcp_costs(cost, source):
    from skimage.graph import MCP_Geometric

    return MCP_Geometric(cost).find_costs([source])[0]


def peak_memory(setup, call):
    """Peak resident memory (MiB) of a fresh process during one call, above
    what it holds once the terrain and the inputs are made (Linux: the peak is
    reset after `setup`)."""
    code = textwrap.dedent(f"""
        import gc, sys
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        import numpy as np, velmora
        from bench_flow import hydro_dem, cost_of
        dem = hydro_dem()
        {setup}
        gc.collect()
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        with open("/proc/self/status") as f:
            base = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        {call}
        with open("/proc/self/status") as f:
            print((next(int(l.split()[1]) for l in f if l.startswith("VmHWM:")) - base) / 1024)
    """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    return float(run.stdout.strip() or "nan")


CALLS = {
    "flow_accumulation_mfd_compute": ("", "velmora.flow_accumulation_mfd_compute(dem)"),
    "flow_accumulation_adaptive_mfd": ("", "velmora.flow_accumulation_adaptive_mfd(dem)"),
    "flow_accumulation_tfga_compute": ("", "velmora.flow_accumulation_tfga_compute(dem)"),
    "flow_direction_dinf": ("", "velmora.flow_direction_dinf(dem)"),
    "valley_depth_compute": ("", "velmora.valley_depth_compute(dem)"),
    "cost_distance_compute": (f"cost = cost_of(dem)", f"velmora.cost_distance_compute(cost, 1.0, {N // 2}, {N // 2})"),
}


def print_peak_memory():
    print(f"(peak memory on {N}x{N} above the inputs, during one call:", end="")
    for name, (setup, call) in CALLS.items():
        print(f" {name} {peak_memory(setup, call):.0f} MiB;", end="")
    print(")")


def print_mfd_split(dem):
    """The headline chain split into its two stages: the filling (the same
    filler as fill_depressions) and the sweep (what remains of the chain)."""
    fill = best_time(lambda: velmora.fill_depressions(dem), 2)
    whole = best_time(lambda: velmora.flow_accumulation_mfd_compute(dem), 2)
    print(f"(flow_accumulation_mfd_compute on {N}x{N}: {whole:.3f} s end to end = filling {fill:.3f} s "
          f"+ sweep {whole - fill:.3f} s)")


def cases():
    dem = hydro_dem()
    size = f"{N}x{N}"
    print_peak_memory()
    print_mfd_split(dem)
    mfd_peers, dinf_peers, valley_peers, cost_peers = {}, {}, {}, {}
    try:
        grid, raster = pysheds_grid(dem)

        def pysheds_mfd():
            filled = grid.fill_depressions(raster)
            fdir = grid.flowdir(filled, routing="mfd")
            return grid.accumulation(fdir, routing="mfd")

        add_peer(mfd_peers, "pysheds", pysheds_mfd)
        add_peer(dinf_peers, "pysheds", lambda: grid.flowdir(raster, routing="dinf"))
    except ImportError:
        print("(peer pysheds left out: not installed)")
    dinf_peers["numpy"] = lambda: numpy_dinf(dem)
    # The peer leaves out the fallback at edges: compare the interior.
    ours = velmora.flow_direction_dinf(dem)[1:-1, 1:-1]
    theirs = numpy_dinf(dem)[1:-1, 1:-1]
    print(f"(D-infinity: NumPy peer agrees with velmora on {np.mean(np.isclose(ours, theirs, atol=1e-12)):.6%} "
          "of interior cells)")
    cost = cost_of(dem)
    source = (N // 2, N // 2)
    try:
        expected = mcp_costs(cost, source)
        got = velmora.cost_distance_compute(cost, 1.0, *source)
        print(f"(cost distance: largest relative difference from MCP_Geometric "
              f"{np.max(np.abs(got - expected) / np.maximum(expected, 1e-300)):.2e})")
        cost_peers["scikit-image"] = lambda: mcp_costs(cost, source)
        valley = velmora.valley_depth_compute(dem)
        print(f"(valley depth: largest difference from scikit-image's reconstruction "
              f"{np.max(np.abs(valley - skimage_valley_depth(dem))):.2e})")
        valley_peers["scikit-image"] = lambda: skimage_valley_depth(dem)
    except ImportError:
        print("(peer scikit-image left out: not installed)")
    # The two other accumulations have no peer here: beside the filling they start with.
    filling = {"its filling": lambda: velmora.fill_depressions(dem)}
    return [
        Case("flow_accumulation_mfd", size, lambda: velmora.flow_accumulation_mfd_compute(dem), mfd_peers, repeat=2),
        Case("flow_accumulation_adapt", size, lambda: velmora.flow_accumulation_adaptive_mfd(dem), filling, repeat=1),
        Case("flow_accumulation_tfga", size, lambda: velmora.flow_accumulation_tfga_compute(dem), filling, repeat=1),
        Case("flow_direction_dinf", size, lambda: velmora.flow_direction_dinf(dem), dinf_peers, repeat=3),
        Case("valley_depth_compute", size, lambda: velmora.valley_depth_compute(dem), valley_peers, repeat=2),
        Case("cost_distance_compute", size, lambda: velmora.cost_distance_compute(cost, 1.0, *source), cost_peers,
             repeat=2),
    ]
