"""Depression filling and D8 routing against scikit-image, pysheds and pyflwdir
(each only when installed: `pip install ".[bench]"`), with the peak memory of
each velmora call measured in a process of its own."""
import subprocess
import sys
import textwrap

import numpy as np

import velmora
from harness import Case

N = 4096


def hydro_dem(n=N, seed=1, lake=True):
    """Smooth relief with closed depressions and, optionally, a large flat
    lake: the kind of input filling and routing meet on real DEMs."""
    rng = np.random.default_rng(seed)
    relief = rng.normal(0.0, 1.0, (n, n)).cumsum(axis=0).cumsum(axis=1)
    relief = (relief - relief.min()) / (relief.max() - relief.min()) * 500.0
    r, c = np.mgrid[0:n, 0:n]
    valley = np.abs(c - n / 2) * 0.05 + r * 0.02  # a general fall towards the north and the middle
    dem = relief + valley + rng.normal(0.0, 0.5, (n, n))
    if lake:
        dem[n // 4:n // 4 + n // 8, n // 3:n // 3 + n // 6] = np.percentile(dem, 30)
    return np.ascontiguousarray(dem)


def skimage_flat_fill(dem):
    """Morphological reconstruction by erosion: the filled surface with flat
    lakes, for input without missing cells."""
    from skimage.morphology import reconstruction

    seed = dem.copy()
    seed[1:-1, 1:-1] = dem.max()
    return reconstruction(seed, dem, method="erosion")


def pysheds_grid(dem):
    from pysheds.sview import Raster, ViewFinder

    from pysheds.grid import Grid

    view = ViewFinder(shape=dem.shape)
    raster = Raster(dem, viewfinder=view)
    return Grid.from_raster(raster), raster


def peak_memory(call):
    """Peak resident memory (MiB) of a fresh process during one velmora call on
    the terrain: the process's peak is reset after the terrain is made (Linux),
    so the figure is the input plus everything the call holds at once."""
    code = textwrap.dedent(f"""
        import gc, sys
        sys.path.insert(0, {str(__import__('pathlib').Path(__file__).parent)!r})
        import numpy as np, velmora
        from bench_hydrology import hydro_dem
        dem = hydro_dem()
        gc.collect()
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the peak resident size
        {call}
        with open("/proc/self/status") as f:
            print(next(int(l.split()[1]) for l in f if l.startswith("VmHWM:")) / 1024)
    """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    return float(run.stdout.strip() or "nan")


CHAIN_CALLS = {
    "fill_depressions": "velmora.fill_depressions(dem)",
    "priority_flood_fill": "velmora.priority_flood_fill(dem)",
    "priority_flood_flat_compute": "velmora.priority_flood_flat_compute(dem)",
    "flow_direction_d8": "velmora.flow_direction_d8(dem)",
    "flow_accumulation_d8": "velmora.flow_accumulation_d8(velmora.flow_direction_d8(dem))",
    "breach_fill": "velmora.breach_fill(dem)",
}


def print_peak_memory():
    base = peak_memory("pass")
    print(f"(peak memory on {N}x{N}: the process with the terrain {base:.0f} MiB; during one call:", end="")
    for name, call in CHAIN_CALLS.items():
        print(f" {name} {peak_memory(call):.0f} MiB;", end="")
    print(")")


def add_peer(peers, name, fn):
    """Adds a peer that runs here; a peer missing or broken in this
    environment is reported and left out."""
    try:
        fn()
    except Exception as error:  # noqa: BLE001 - any failure of a third-party peer
        print(f"(peer {name} left out: {type(error).__name__}: {str(error)[:80]})")
        return
    peers[name] = fn


def cases():
    dem = hydro_dem()
    size = f"{N}x{N}"
    print_peak_memory()
    flat_peers, fill_peers, dir_peers, acc_peers = {}, {}, {}, {}
    fdir = velmora.flow_direction_d8(dem)
    try:
        flat = skimage_flat_fill(dem)
        np.testing.assert_array_equal(velmora.priority_flood_flat_compute(dem), flat)
        flat_peers["scikit-image"] = lambda: skimage_flat_fill(dem)
    except ImportError:
        print("(peer scikit-image left out: not installed)")
    try:
        grid, raster = pysheds_grid(dem)
        add_peer(flat_peers, "pysheds", lambda: grid.fill_depressions(raster))
        add_peer(dir_peers, "pysheds", lambda: grid.flowdir(raster))
        pysheds_dir = grid.flowdir(raster)
        add_peer(acc_peers, "pysheds", lambda: grid.accumulation(pysheds_dir))
    except ImportError:
        print("(peer pysheds left out: not installed)")
    try:
        import pyflwdir

        add_peer(dir_peers, "pyflwdir", lambda: pyflwdir.from_dem(dem))
        # From the same D8 codes, in its own encoding: building its flow
        # graph is part of accumulating.
        esri = np.array([0, 1, 128, 64, 32, 16, 8, 4, 2], np.uint8)[fdir]
        add_peer(acc_peers, "pyflwdir", lambda: pyflwdir.from_array(esri, ftype="d8").upstream_area(unit="cell"))
    except ImportError:
        print("(peer pyflwdir left out: not installed)")
    fill_peers["priority_flood_fill"] = lambda: velmora.priority_flood_fill(dem)
    return [
        Case("priority_flood_flat_compute", size, lambda: velmora.priority_flood_flat_compute(dem), flat_peers,
             repeat=2),
        Case("fill_depressions", size, lambda: velmora.fill_depressions(dem), fill_peers, repeat=2),
        Case("flow_direction_d8", size, lambda: velmora.flow_direction_d8(dem), dir_peers, repeat=3),
        Case("flow_accumulation_d8", size, lambda: velmora.flow_accumulation_d8(fdir), acc_peers, repeat=3),
    ]
