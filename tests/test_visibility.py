"""Viewsheds: the ray method and the XDraw wavefront, against plain Python
walks of the same definitions."""
import math
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import velmora
from conftest import digest, digest_in_child

EPS = 2.220446049250313e-16
METHODS = [velmora.viewshed_compute, velmora.viewshed_xdraw_compute]


def round_half_away(x):
    f = math.floor(abs(x))
    n = f + 1 if abs(x) - f >= 0.5 else f
    return int(math.copysign(n, x))


def gradient(dem, r, c, orow, ocol, eye, cell_size, target_height):
    d = math.sqrt(float((r - orow) ** 2 + (c - ocol) ** 2)) * cell_size
    if d < EPS:
        return None
    return ((dem[r, c] + target_height) - eye) / d


def observer_eye(dem, orow, ocol, observer_height):
    return dem[orow, ocol] + observer_height


def rays_reference(dem, cell_size=1.0, orow=0, ocol=0, observer_height=1.8, target_height=0.0, max_radius=0):
    rows, cols = dem.shape
    eye = observer_eye(dem, orow, ocol, observer_height)
    h = max_radius or max(rows, cols)
    ends = []
    for c in range(ocol - h, ocol + h + 1):
        ends += [(orow - h, c), (orow + h, c)]
    for r in range(orow - h + 1, orow + h):
        ends += [(r, ocol - h), (r, ocol + h)]
    assert len(ends) == 8 * h
    mask = np.zeros(dem.shape, np.uint8)
    mask[orow, ocol] = 1
    for er, ec in ends:
        dr, dc = er - orow, ec - ocol
        n = max(abs(dr), abs(dc))
        steepest = -math.inf
        for k in range(1, n + 1):
            r = round_half_away(orow + k * (dr / n))
            c = round_half_away(ocol + k * (dc / n))
            if c >= cols or r >= rows or r < 0 or c < 0 or math.isnan(dem[r, c]):
                break
            g = gradient(dem, r, c, orow, ocol, eye, cell_size, target_height)
            if g is not None and g >= steepest:
                mask[r, c] = 1
                steepest = g
    return mask


def xdraw_reference(dem, cell_size=1.0, orow=0, ocol=0, observer_height=1.8, target_height=0.0, max_radius=0):
    """Nearest first by sorting on the squared distance; max_radius 0 takes
    in the whole grid, a positive one the disc of that radius."""
    rows, cols = dem.shape
    eye = observer_eye(dem, orow, ocol, observer_height)
    cells = [(r, c) for r in range(rows) for c in range(cols) if (r, c) != (orow, ocol)]
    sq = {(r, c): (r - orow) ** 2 + (c - ocol) ** 2 for r, c in cells}
    if max_radius:
        cells = [rc for rc in cells if max_radius >= math.sqrt(sq[rc])]
    cells.sort(key=sq.get)
    horizon = np.full(dem.shape, -math.inf)
    mask = np.zeros(dem.shape, np.uint8)
    mask[orow, ocol] = 1
    for r, c in cells:
        if math.isnan(dem[r, c]):
            continue
        g = gradient(dem, r, c, orow, ocol, eye, cell_size, target_height)
        if g is None:
            continue
        a, b = abs(r - orow), abs(c - ocol)
        rn = r if a == 0 else r - (1 if r > orow else -1)
        cn = c if b == 0 else c - (1 if c > ocol else -1)
        if a < b:
            s = float(horizon[r, cn])
            v = s if r == orow else float(horizon[rn, cn])
            w = a / b
        else:
            s = float(horizon[rn, c])
            v = s if c == ocol else float(horizon[rn, cn])
            w = b / a
        h = s if w <= 0 else v if w >= 1 else v * w + (1 - w) * s
        if g >= h:
            mask[r, c] = 1
        horizon[r, c] = g if g >= h else h
    return mask


REFERENCES = {velmora.viewshed_compute: rays_reference, velmora.viewshed_xdraw_compute: xdraw_reference}


def rough_dem(rows, cols, seed, nan_share=0.03):
    rng = np.random.default_rng(seed)
    dem = rng.normal(0, 1, (rows, cols)).cumsum(axis=0).cumsum(axis=1) * 0.3
    dem = np.round(dem, 1)  # level stretches give equal gradients
    dem[rng.random(dem.shape) < nan_share] = np.nan
    return dem


@pytest.mark.parametrize("method", METHODS, ids=["rays", "xdraw"])
@pytest.mark.parametrize(
    "shape, observer, kwargs",
    [
        ((15, 17), (7, 8), {}),
        ((15, 17), (0, 0), {}),
        ((15, 17), (14, 3), {"observer_height": 5.0, "target_height": 1.5}),
        ((15, 17), (4, 12), {"max_radius": 1}),
        ((15, 17), (4, 12), {"max_radius": 2}),
        ((15, 17), (4, 12), {"max_radius": 6}),
        ((15, 17), (9, 2), {"max_radius": 40, "cell_size": 2.5}),
        ((1, 23), (0, 5), {}),
        ((23, 1), (20, 0), {"max_radius": 7}),
        ((9, 9), (4, 4), {"cell_size": 0.0}),
        ((9, 9), (4, 4), {"target_height": math.nan}),
        ((9, 9), (4, 4), {"observer_height": -math.inf}),
    ],
)
def test_masks_match_the_walk_of_the_definition(method, shape, observer, kwargs):
    for seed in range(3):
        dem = rough_dem(*shape, seed)
        dem[observer] = 1.0
        got = method(dem, observer_row=observer[0], observer_col=observer[1], **kwargs)
        assert got.dtype == np.uint8 and got.shape == dem.shape
        expected = REFERENCES[method](dem, orow=observer[0], ocol=observer[1], **kwargs)
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("method", METHODS, ids=["rays", "xdraw"])
def test_masks_match_on_a_grid_split_over_many_tasks(method):
    dem = rough_dem(70, 190, 11, nan_share=0.01)
    dem[30, 120] = 5.0
    kwargs = dict(observer_row=30, observer_col=120, observer_height=3.0, cell_size=10.0)
    expected = REFERENCES[method](dem, orow=30, ocol=120, observer_height=3.0, cell_size=10.0)
    np.testing.assert_array_equal(method(dem, **kwargs), expected)


def test_wavefront_order_needs_no_sort_on_off_centre_observers_and_radii(rng):
    # Many observers and radii: the row-by-row sweep must agree with the
    # nearest-first order everywhere, disc edges included.
    dem = rough_dem(21, 26, 5, nan_share=0.08)
    cases = [(0, 25, 0), (20, 0, 0), (10, 13, 7), (3, 22, 12), (17, 4, 3), (20, 25, 31)]
    cases += [(int(r), int(c), int(h)) for r, c, h in zip(rng.integers(0, 21, 8), rng.integers(0, 26, 8),
                                                        rng.integers(0, 30, 8))]
    for orow, ocol, radius in cases:
        if math.isnan(dem[orow, ocol]):
            dem[orow, ocol] = 0.0
        got = velmora.viewshed_xdraw_compute(dem, 1.0, orow, ocol, 2.0, 0.5, radius)
        np.testing.assert_array_equal(got, xdraw_reference(dem, 1.0, orow, ocol, 2.0, 0.5, radius))


def test_a_wall_hides_the_cells_behind_it_for_both_methods():
    dem = np.zeros((5, 12))
    dem[:, 5] = 10.0
    for method in METHODS:
        mask = method(dem, observer_row=2, observer_col=1)
        assert mask[2, 5] == 1 and not mask[2, 6:].any() and mask[2, :5].all()


def test_a_missing_cell_stops_rays_but_not_the_wavefront():
    dem = np.zeros((5, 9))
    dem[2, 3] = np.nan
    rays = velmora.viewshed_compute(dem, observer_row=2, observer_col=2)
    xdraw = velmora.viewshed_xdraw_compute(dem, observer_row=2, observer_col=2)
    assert rays[2, 3] == 0 and not rays[2, 4:].any()
    assert xdraw[2, 3] == 0 and xdraw[2, 4:].all()


def test_range_of_two_is_a_square_for_rays_and_a_disc_for_the_wavefront():
    dem = np.zeros((40, 40))
    rays = velmora.viewshed_compute(dem, observer_row=20, observer_col=20, max_radius=2)
    xdraw = velmora.viewshed_xdraw_compute(dem, observer_row=20, observer_col=20, max_radius=2)
    assert rays.sum() == 25 and rays[18:23, 18:23].all()
    assert xdraw.sum() == 13


@pytest.mark.parametrize("method", METHODS, ids=["rays", "xdraw"])
@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"observer_row": 6}, "Index out of bounds: (6, 0) in raster of size (6, 4)"),
        ({"observer_col": 4, "observer_row": 2}, "Index out of bounds: (2, 4) in raster of size (6, 4)"),
        # the position is checked before the cell's value and the range
        ({"observer_row": 2**64 - 1, "observer_col": 1}, f"Index out of bounds: ({2**64 - 1}, 1) in raster of size (6, 4)"),
        ({"observer_row": 1, "observer_col": 1}, "Algorithm error: Observer is on NaN cell"),
        ({"observer_row": 1, "observer_col": 1, "max_radius": 2**64 - 1}, "Algorithm error: Observer is on NaN cell"),
        ({"observer_height": math.nan}, "Algorithm error: Observer is on NaN cell"),
    ],
)
def test_observer_errors(method, kwargs, message):
    dem = np.zeros((6, 4))
    dem[1, 1] = np.nan
    with pytest.raises(ValueError) as err:
        method(dem, **kwargs)
    assert str(err.value) == message


def test_empty_grid_has_no_observer_cell():
    for method in METHODS:
        with pytest.raises(ValueError, match=r"^Index out of bounds: \(0, 0\) in raster of size \(0, 5\)$"):
            method(np.zeros((0, 5)))


# --- ranges ------------------------------------------------------------------


def test_wavefront_default_range_covers_the_far_corner():
    # 0 is the whole grid; a positive radius is the disc it names.
    dem = np.zeros((30, 30))
    assert velmora.viewshed_xdraw_compute(dem).all()
    disc = velmora.viewshed_xdraw_compute(dem, max_radius=30)
    r, c = np.mgrid[0:30, 0:30]
    np.testing.assert_array_equal(disc, (r * r + c * c <= 900).astype(np.uint8))


@pytest.mark.parametrize("radius", [2**21 + 1, 2**62, 2**63, 2**64 - 1])
def test_ray_ranges_beyond_the_limit_are_refused(radius):
    with pytest.raises(ValueError) as err:
        velmora.viewshed_compute(np.zeros((4, 4)), max_radius=radius)
    assert str(err.value) == (f"Invalid parameter: max_radius = {radius} (the ray range (max(rows, columns) "
                              "when 0) may be at most 2097152 cells)")


def test_ray_range_at_the_limit_runs_in_memory_of_the_grid():
    # 2^24 rays: per-ray lists of visible cells would take gigabytes.
    code = textwrap.dedent("""
        import importlib.util, resource, sys, numpy as np
        found = importlib.util.spec_from_file_location("velmora", sys.argv[1])
        velmora = importlib.util.module_from_spec(found)
        found.loader.exec_module(velmora)
        dem = np.zeros((5, 6)); dem[2, 4] = 3.0
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        mask = velmora.viewshed_compute(dem, observer_row=2, observer_col=2, max_radius=2**21)
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        print(grown, mask.tolist())
    """)
    run = subprocess.run([sys.executable, "-c", code, velmora.__file__], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    grown, mask = run.stdout.split(" ", 1)
    assert int(grown) < 50_000  # kilobytes
    assert eval(mask) == [[1] * 6, [1] * 6, [1] * 5 + [0], [1] * 6, [1] * 6]


def test_wavefront_radius_beyond_the_grid_is_the_whole_grid():
    dem = rough_dem(12, 9, 3)
    dem[0, 0] = 0.0
    whole = velmora.viewshed_xdraw_compute(dem)
    for radius in [15, 2**53, 2**63, 2**64 - 1]:
        np.testing.assert_array_equal(velmora.viewshed_xdraw_compute(dem, max_radius=radius), whole)


def test_ray_masks_of_a_large_grid_from_its_centre_at_one_and_two_threads():
    # Rays enough for several workers to hold masks of their own at once,
    # joined into one.
    code = """
import sys
sys.path.insert(0, {tests!r})
from test_visibility import rough_dem
outputs = [velmora.viewshed_compute(rough_dem(1500, 1500, 21, nan_share=0.0), observer_row=750, observer_col=750)]
""".format(tests=str(Path(__file__).parent))
    dem = rough_dem(1500, 1500, 21, nan_share=0.0)
    expected = rays_reference(dem, orow=750, ocol=750)
    np.testing.assert_array_equal(velmora.viewshed_compute(dem, observer_row=750, observer_col=750), expected)
    assert digest_in_child(code, OMP_NUM_THREADS="1") == digest([expected])
