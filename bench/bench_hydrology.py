"""Depression filling and D8 routing against scikit-image, pysheds and pyflwdir
(each only when installed: `pip install ".[bench]"`), with the peak memory of
each velmora call measured in a process of its own."""
import sys
import tempfile

import numpy as np

import velmora
from harness import Case, peak_above_inputs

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


# The twelve hydrology functions, each on the terrain (or its codes and streams).
CHAIN_CALLS = {
    "fill_depressions": "fill_depressions(dem, 30.0)",
    "priority_flood_fill": "priority_flood_fill(dem, 30.0)",
    "priority_flood_flat_compute": "priority_flood_flat_compute(dem, 30.0)",
    "flow_direction_d8": "flow_direction_d8(dem, 30.0)",
    "flow_accumulation_d8": "flow_accumulation_d8(codes)",
    "twi_compute": "twi_compute(dem, 30.0)",
    "hand_compute": "hand_compute(dem, 30.0)",
    "breach_fill": "breach_fill(dem, 30.0)",
    "stream_network_compute": "stream_network_compute(dem, 30.0)",
    "watershed_compute": "watershed_compute(codes)",
    "strahler_order_compute": "strahler_order_compute(codes, streams)",
    "flow_path_length_compute": "flow_path_length_compute(codes)",
}


def print_peak_memory(n=N):
    """Peak resident memory of each call above its inputs, in grids of the
    DEM's size (the result counts as one), each in a fresh process that loads
    its inputs from files, so that no grid freed while making them is still
    held by the process."""
    dem = hydro_dem(n)
    codes = velmora.flow_direction_d8(velmora.fill_depressions(dem, 30.0), 30.0)
    streams = (velmora.flow_accumulation_d8(codes) > 1000).astype(np.uint8)
    with tempfile.TemporaryDirectory() as folder:
        for name, grid in {"dem": dem, "codes": codes, "streams": streams}.items():
            np.save(f"{folder}/{name}.npy", grid)
        setup = "; ".join(f"{name} = np.load({folder + '/' + name + '.npy'!r})" for name in ("dem", "codes", "streams"))
        print(f"(peak memory above the inputs on {n}x{n}, in grids of the DEM:", end="")
        for name, call in CHAIN_CALLS.items():
            print(f" {name} {peak_above_inputs(setup, call):.2f};", end="", flush=True)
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


if __name__ == "__main__":
    for size in map(int, sys.argv[1:] or [N]):
        print_peak_memory(size)
