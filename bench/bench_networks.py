"""D8 networks and wetness indices on a 4096 x 4096 synthetic catchment: the
TWI and HAND chains from a DEM against the routing they start with, the walks
along D8 paths (flow path length, watersheds) against NumPy pointer jumping,
which computes the same values with whole-array gathers, and pysheds and
pyflwdir where installed (each on its own routing of the same DEM)."""
import numpy as np

import velmora
from bench_hydrology import add_peer, pysheds_grid
from harness import Case, copy_floor

N = 4096
CELL = 30.0
# Row and column offsets and step lengths indexed by D8 code; codes 0 and 9..255
# have no step.
D8_ROWS = np.zeros(256, np.int64)
D8_COLS = np.zeros(256, np.int64)
D8_DISTANCE = np.zeros(256)
D8_ROWS[1:9] = [0, -1, -1, -1, 0, 1, 1, 1]
D8_COLS[1:9] = [1, 1, 0, -1, -1, -1, 0, 1]
D8_DISTANCE[1:9] = [1.0, 1.4142135623730951] * 4


def catchment(n=N, seed=0):
    """A basin falling towards its south-east corner, with ridges, valleys and
    metre-scale noise that leaves many small pits for the filler."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:n, 0:n] / n
    z = 300.0 * (1 - x) * (1 - y) + 40.0 * np.sin(6 * np.pi * x) * np.cos(4 * np.pi * y)
    z += 15.0 * np.sin(23 * x + 17 * y) + rng.normal(0.0, 1.0, (n, n))
    return np.ascontiguousarray(z)


def routing(dem):
    """What every chain starts with: filled, routed and accumulated."""
    fdir = velmora.flow_direction_d8(velmora.fill_depressions(dem, CELL), CELL)
    return fdir, velmora.flow_accumulation_d8(fdir)


def downstream(fdir):
    """Row-major index of each cell's downstream cell (itself where its path
    ends) and the length of that step."""
    rows, cols = fdir.shape
    r, c = np.divmod(np.arange(rows * cols), cols)
    k = fdir.ravel()
    nr, nc = r + D8_ROWS[k], c + D8_COLS[k]
    flows = (k >= 1) & (k <= 8) & (nr >= 0) & (nr < rows) & (nc >= 0) & (nc < cols)
    return np.where(flows, nr * cols + nc, r * cols + c), np.where(flows, D8_DISTANCE[k], 0.0)


def numpy_flow_path_length(fdir):
    """Pointer jumping: after k rounds every cell knows the cell 2^k steps down
    its path and the length up to it (the codes must be free of cycles)."""
    nxt, length = downstream(fdir)
    for _ in range(64):
        further = nxt[nxt]
        if np.array_equal(further, nxt):
            break
        length = length + length[nxt]
        nxt = further
    return length.reshape(fdir.shape)


def numpy_watershed(fdir):
    """Each cell takes the number of the outlet its path ends at, outlets
    numbered in row-major order."""
    nxt, _ = downstream(fdir)
    outlets = np.flatnonzero(nxt == np.arange(nxt.size))
    number = np.zeros(nxt.size)
    number[outlets] = np.arange(1, outlets.size + 1)
    for _ in range(64):
        further = nxt[nxt]
        if np.array_equal(further, nxt):
            break
        nxt = further
    return number[nxt].reshape(fdir.shape)


def pysheds_hand(dem, threshold):
    grid, raster = pysheds_grid(dem)
    fdir = grid.flowdir(grid.fill_depressions(raster))
    return grid.compute_hand(fdir, raster, grid.accumulation(fdir) >= threshold)


def third_party_peers(dem):
    """Peers per velmora function, from the libraries installed here."""
    peers = {name: {} for name in ("hand", "flow_path_length", "watershed")}
    try:
        pysheds_grid(dem[:8, :8])
        add_peer(peers["hand"], "pysheds", lambda: pysheds_hand(dem, 1000.0))
    except ImportError:
        print("(peer pysheds left out: not installed)")
    try:
        import pyflwdir

        flw = pyflwdir.from_dem(dem)
        add_peer(peers["hand"], "pyflwdir",
                 lambda: pyflwdir.from_dem(dem).hand(drain=flw.upstream_area(unit="cell") >= 1000.0, elevtn=dem))
        add_peer(peers["flow_path_length"], "pyflwdir", lambda: flw.stream_distance(unit="cell"))
        add_peer(peers["watershed"], "pyflwdir", lambda: flw.basins())
        # Its Strahler order is kept on the network object after the first
        # call (later calls take no time), so it is no peer.
    except ImportError:
        print("(peer pyflwdir left out: not installed)")
    return peers


def cases():
    dem = catchment()
    size = f"{N}x{N}"
    fdir, acc = routing(dem)
    streams = (acc >= 1000.0).astype(np.uint8)
    np.testing.assert_array_equal(velmora.watershed_compute(fdir), numpy_watershed(fdir))
    np.testing.assert_allclose(velmora.flow_path_length_compute(fdir), numpy_flow_path_length(fdir), rtol=1e-12)
    slope = velmora.slope(dem, CELL)  # degrees; the NumPy stage converts
    others = third_party_peers(dem)
    return [
        Case("twi_compute", size, lambda: velmora.twi_compute(dem, CELL),
             {"routing only": lambda: routing(dem),
              "numpy twi": lambda: np.log(((acc + 1.0) * CELL) / np.tan(np.maximum(np.radians(slope), 0.001)))},
             repeat=2),
        Case("hand_compute", size, lambda: velmora.hand_compute(dem, CELL, 1000.0),
             {"routing only": lambda: routing(dem), **others["hand"]}, repeat=2),
        Case("stream_network_compute", size, lambda: velmora.stream_network_compute(dem, CELL, 1000.0),
             {"routing only": lambda: routing(dem)}, repeat=2),
        Case("flow_path_length_compute", size, lambda: velmora.flow_path_length_compute(fdir, CELL),
             {"numpy jumping": lambda: numpy_flow_path_length(fdir), "copy floor": copy_floor(fdir),
              **others["flow_path_length"]}, repeat=3),
        Case("watershed_compute", size, lambda: velmora.watershed_compute(fdir, CELL),
             {"numpy jumping": lambda: numpy_watershed(fdir), "copy floor": copy_floor(fdir), **others["watershed"]},
             repeat=3),
        Case("strahler_order_compute", size, lambda: velmora.strahler_order_compute(fdir, streams, CELL),
             {"copy floor": copy_floor(fdir, streams)}, repeat=3),
    ]
