"""Gridding of 10 000 scattered points: IDW against a vectorised NumPy IDW of
the same weights, nearest neighbour against SciPy's k-d tree query of the
same cell centres, natural neighbour on its own (no peer computes the
sampled Sibson weights)."""
import numpy as np
from scipy.interpolate import griddata
from scipy.spatial import cKDTree

import velmora
from harness import Case

POINTS = 10_000


def scatter(extent, seed=0):
    rng = np.random.default_rng(seed)
    xy = rng.uniform(0.0, extent, (POINTS, 2))
    return xy, rng.normal(100.0, 20.0, (POINTS, 1))


def centres(n, rows=None):
    rows = n if rows is None else rows
    r, c = np.meshgrid(np.arange(rows, dtype=np.float64), np.arange(n, dtype=np.float64), indexing="ij")
    return np.column_stack([(c + 0.5).ravel(), (n - (r + 0.5)).ravel()])


def numpy_idw(xy, values, cells, chunk=4096):
    """1 / d^2 weights in chunks of cells; the same sums (not the same order
    of addition)."""
    out = np.empty(len(cells))
    v = values[:, 0]
    for start in range(0, len(cells), chunk):
        q = cells[start:start + chunk]
        dx = q[:, None, 0] - xy[None, :, 0]
        dy = q[:, None, 1] - xy[None, :, 1]
        w = 1.0 / np.sqrt(dx * dx + dy * dy) ** 2.0
        out[start:start + chunk] = (w @ v) / w.sum(axis=1)
    return out


def idw_cases():
    n = 512
    xy, values = scatter(n)
    ours = velmora.idw_interpolation(xy, values, n, n)
    part = centres(n, rows=32)  # NumPy on a sixteenth of the rows, scaled up
    assert np.allclose(ours[:32].ravel(), numpy_idw(xy, values, part), rtol=1e-12)
    return [Case("idw_interpolation", f"{n}x{n}", lambda: velmora.idw_interpolation(xy, values, n, n),
                 {"numpy idw": lambda: numpy_idw(xy, values, part)}, repeat=1, scale={"numpy idw": n / 32})]


def neighbour_cases():
    n = 4096
    xy, values = scatter(n)
    cells = centres(n)
    tree = cKDTree(xy)
    ours = velmora.nearest_neighbor_interpolation(xy, values, n, n)
    _, nearest = tree.query(cells, workers=-1)
    agree = np.mean(ours.ravel() == values[nearest, 0])
    assert agree > 0.9999, agree  # only exact ties may be broken differently
    return [
        Case("nearest_neighbor_interp", f"{n}x{n}", lambda: velmora.nearest_neighbor_interpolation(xy, values, n, n),
             {"scipy cKDTree": lambda: tree.query(cells, workers=-1),
              "scipy griddata": lambda: griddata(xy, values[:, 0], cells, method="nearest")}, repeat=1),
        Case("natural_neighbor_interp", f"{n}x{n}", lambda: velmora.natural_neighbor_interpolation(xy, values, n, n),
             repeat=1),
    ]
