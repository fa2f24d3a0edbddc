"""Multiple-flow-direction accumulation (fixed and adaptive exponent, facets)
and D-infinity flow direction."""
import inspect
import math

import numpy as np
import pytest

import velmora
from conftest import digest, digest_in_child, scalar_map

SQRT2 = 1.4142135623730951
# Neighbours 0..7 in D8 order: east, then counter-clockwise (row offset, column offset, distance).
D8 = [(0, 1, 1.0), (-1, 1, SQRT2), (-1, 0, 1.0), (-1, -1, SQRT2), (0, -1, 1.0), (1, -1, SQRT2), (1, 0, 1.0),
      (1, 1, SQRT2)]
CONTOUR = [0.5, 0.354] * 4
TWO_PI = 2.0 * math.pi


def terrain(rng, shape, nan_fraction=0.02, step=None):
    """Rough relief with pits, flat patches, NaN holes and a basin cut off
    from the edge by a ring of NaN; with `step`, elevations rounded to it so
    that many cells share one elevation."""
    rows, cols = shape
    dem = rng.normal(0, 1, shape).cumsum(axis=0).cumsum(axis=1) * 0.3 + rng.normal(0, 2, shape)
    dem[2:5, 3:8] = dem[3, 4]
    dem[-6:-3, -9:-4] = 1.5
    dem[rng.random(shape) < nan_fraction] = np.nan
    r0, c0 = rows // 2, cols // 3
    dem[r0 - 6:r0 + 7, c0 - 6:c0 + 7] = np.nan
    dem[r0 - 5:r0 + 6, c0 - 5:c0 + 6] = rng.normal(0, 1, (11, 11)).cumsum(axis=1)
    if step:
        dem = np.round(dem / step) * step
        zero = dem == 0
        dem[zero & (rng.random(shape) < 0.5)] = -0.0  # -0 and +0 are one elevation
    return dem


def neighbours(z):
    """The eight neighbour grids of z in D8 order, NaN off the grid."""
    rows, cols = z.shape
    padded = np.full((rows + 2, cols + 2), np.nan)
    padded[1:-1, 1:-1] = z
    return [padded[1 + dr:1 + dr + rows, 1 + dc:1 + dc + cols] for dr, dc, _ in D8]


def sweep_reference(z, weigh):
    """The downslope sweep from its definition: valid cells from the highest to
    the lowest (ties in row-major order), each passing a x w_k / W on. `weigh`
    gives, per cell, its eight weights and the relative weights to use
    instead when they overflow (or all underflow)."""
    rows, cols = z.shape
    flat = z.ravel()
    valid = np.flatnonzero(~np.isnan(flat))
    order = sorted(valid.tolist(), key=lambda i: (-flat[i], i))
    acc = np.zeros(rows * cols)
    acc[valid] = 1.0
    weights = weigh(z)
    for i in order:
        r, c = divmod(i, cols)
        w, relative = weights(r, c)
        a = acc[i]
        total = 0.0
        for x in w:
            total += x
        if total > 0 and math.isfinite(total) and a * max(w) <= 1.7976931348623157e308:
            shares = [a * x / total if x > 0 else 0.0 for x in w]
        elif math.isnan(total) or relative is None:
            continue  # a NaN weight routes nothing; so does a cell without lower neighbours
        else:
            rel = relative()
            rsum = sum(rel)
            shares = [a * x / rsum if x > 0 else 0.0 for x in rel]
        for k, (dr, dc, _) in enumerate(D8):
            if shares[k] > 0:
                acc[(r + dr) * cols + c + dc] += shares[k]
    acc = acc - 1.0
    acc[~(acc > 0)] = 0.0
    return acc.reshape(rows, cols)


def power_weights(cell_size, exponent=None, convergence=None):
    """Weights (L x cw x tan b)^p, p fixed or adaptive, with the limit rule
    for overflowing weights: (b_k / b_ref)^p, b_ref the base of the largest."""
    cw = abs(cell_size)

    def weigh(z):
        nb = neighbours(z)

        def weights(r, c):
            h = z[r, c]
            tan_b = [(h - n[r, c]) / (d * cw) if h - n[r, c] > 0 else None for n, (_, _, d) in zip(nb, D8)]
            if convergence is None:
                p = exponent
                base = [CONTOUR[k] * cw * t if t is not None else None for k, t in enumerate(tan_b)]
            else:
                p = convergence * max([t for t in tan_b if t is not None], default=0.0)
                p = 0.5 if not p >= 0.5 else min(p, 20.0)
                base = [t * CONTOUR[k] * cw if t is not None else None for k, t in enumerate(tan_b)]
            w = [pow_or_inf(b, p) if b is not None else 0.0 for b in base]
            if all(b is None for b in base):
                return w, None

            def relative():
                cand = [b for b in base if b is not None]
                wmax = max(w)
                if 0 < wmax < math.inf:
                    return [x / wmax for x in w]
                ref = max(cand) if p > 0 else min(cand)
                return [0.0 if b is None else 1.0 if b == ref else pow_or_inf(b / ref, p) for b in base]

            return w, relative

        return weights

    return weigh


def pow_or_inf(b, p):
    if b == 0 and p < 0:
        return math.inf
    try:
        return math.pow(b, p)
    except OverflowError:
        return math.inf
    except ValueError:
        return math.nan


ALPHA = [0.0, 7 * math.pi / 4, 3 * math.pi / 2, 5 * math.pi / 4, math.pi, 3 * math.pi / 4, math.pi / 2, math.pi / 4]


def facet_weights(cell_size, min_slope=1e-8):
    """The facet rule from its definition (no overflow happens in its tests)."""
    cw = abs(cell_size)

    def weigh(z):
        nb = neighbours(z)

        def weights(r, c):
            h = z[r, c]
            zs = [n[r, c] for n in nb]
            w = [0.0] * 8
            total = 0.0
            for j in range(8):
                j2 = (j + 1) % 8
                if math.isnan(zs[j]) or math.isnan(zs[j2]):
                    continue
                x1, y1 = D8[j][1] * cw, D8[j][0] * cw
                x2, y2 = D8[j2][1] * cw, D8[j2][0] * cw
                det = x1 * y2 - y1 * x2
                if abs(det) < 1e-15:
                    continue
                d1, d2 = zs[j] - h, zs[j2] - h
                gx = (d1 * y2 - y1 * d2) / det
                gy = (x1 * d2 - d1 * x2) / det
                s = math.sqrt(gx * gx + gy * gy)
                if s < min_slope:
                    continue
                theta = math.atan2(-gy, -gx)
                if theta < 0:
                    theta += TWO_PI
                a1, a2 = ALPHA[j], ALPHA[j2]
                if abs(a1 - a2) > math.pi:
                    if a1 < a2:
                        a1 += TWO_PI
                    else:
                        a2 += TWO_PI
                lo, hi = min(a1, a2), max(a1, a2)
                if theta < lo:
                    theta += TWO_PI
                if lo <= theta <= hi:
                    w[j] += s * (theta - a2) / (a1 - a2)
                    w[j2] += s * (theta - a1) / (a2 - a1)
                    total += s
            if total == 0:
                for k, (_, _, d) in enumerate(D8):
                    if h - zs[k] > min_slope:
                        w[k] = (h - zs[k]) / (d * cw)
            return w, None

        return weights

    return weigh


# --- the accumulations against the sweep's definition ---------------------------------


@pytest.mark.parametrize("shape, cell_size, step", [((300, 420), 1.0, None), ((120, 160), -30.0, 1.0),
                                                    ((90, 75), 0.5, 0.5)])
@pytest.mark.parametrize("exponent", [1.1, 4.0])
def test_mfd_matches_the_sweep(rng, shape, cell_size, step, exponent):
    dem = terrain(rng, shape, step=step)
    filled = velmora.fill_depressions(dem, cell_size)
    expected = sweep_reference(filled, power_weights(cell_size, exponent=exponent))
    np.testing.assert_array_equal(velmora.flow_accumulation_mfd_compute(dem, cell_size, exponent), expected)


@pytest.mark.parametrize("shape, cell_size, convergence", [((300, 420), 1.0, 8.9), ((100, 130), 30.0, 8.9),
                                                           ((80, 90), 1.0, 150.0)])
def test_adaptive_mfd_matches_the_sweep(rng, shape, cell_size, convergence):
    dem = terrain(rng, shape, step=0.25)
    filled = velmora.fill_depressions(dem, cell_size)
    expected = sweep_reference(filled, power_weights(cell_size, convergence=convergence))
    np.testing.assert_array_equal(velmora.flow_accumulation_adaptive_mfd(dem, cell_size, convergence), expected)


@pytest.mark.parametrize("shape, cell_size, step", [((160, 210), 1.0, None), ((60, 70), 10.0, 1.0)])
def test_tfga_matches_the_sweep(rng, shape, cell_size, step):
    dem = terrain(rng, shape, step=step)
    filled = velmora.fill_depressions(dem, cell_size)
    expected = sweep_reference(filled, facet_weights(cell_size))
    np.testing.assert_array_equal(velmora.flow_accumulation_tfga_compute(dem, cell_size), expected)


def test_splits_on_planes():
    r, c = np.mgrid[0:7, 0:9].astype(float)
    # One cell above three lower neighbours to its east splits its flow in the
    # ratio 0.5^p : (0.354 / sqrt 2)^p : (0.354 / sqrt 2)^p; the larger the
    # exponent, the more goes east.
    dem = np.array([[np.nan, 0.0], [1.0, 0.0], [np.nan, 0.0]])
    for p, east in [(1.1, 0.517), (3.0, 0.799)]:
        acc = velmora.flow_accumulation_mfd_compute(dem, 1.0, p)
        assert acc[1, 1] == pytest.approx(east, abs=1e-3)
        assert acc[0, 1] == acc[2, 1] == pytest.approx((1 - east) / 2, abs=1e-3)
    # The facet method sends a plane dipping north straight north.
    north = r * 2.0
    acc = velmora.flow_accumulation_tfga_compute(north)
    np.testing.assert_allclose(acc[:, 3], np.arange(7)[::-1] * 1.0, atol=1e-9)
    # A valid cell walled in by NaN receives and passes nothing.
    lone = np.full((5, 5), np.nan)
    lone[2, 2] = 3.0
    for fn in (velmora.flow_accumulation_mfd_compute, velmora.flow_accumulation_adaptive_mfd,
               velmora.flow_accumulation_tfga_compute):
        np.testing.assert_array_equal(fn(lone), np.zeros((5, 5)))


@pytest.mark.parametrize("fn", [velmora.flow_accumulation_mfd_compute, velmora.flow_accumulation_adaptive_mfd,
                                velmora.flow_accumulation_tfga_compute, velmora.flow_direction_dinf,
                                velmora.cost_distance_compute])
def test_grids_without_cells(fn):
    # Returned at once, however many rows of no columns (or the reverse) they have.
    for shape in [(0, 0), (3, 0), (2**40, 0), (0, 2**40)]:
        assert fn(np.empty(shape)).shape == shape


def test_adaptive_exponent_bounds_and_nan_convergence(rng):
    dem = terrain(rng, (60, 80), nan_fraction=0.0)
    out = velmora.flow_accumulation_adaptive_mfd
    # Convergence 0 puts every cell at the lower bound 0.5; a NaN exponent
    # takes that bound too instead of making every weight NaN.
    np.testing.assert_array_equal(out(dem, 1.0, np.nan), out(dem, 1.0, 0.0))
    np.testing.assert_array_equal(out(dem, 1.0, 0.0), velmora.flow_accumulation_mfd_compute(dem, 1.0, 0.5))
    np.testing.assert_array_equal(out(dem, 1.0, np.inf), out(dem, 1.0, 1e300))  # held to 20
    assert np.all(np.isfinite(out(dem, 1.0, -np.inf)))


# --- weights that overflow or underflow --------------------------------------------------


@pytest.mark.parametrize("exponent", [300.0, -40.0, 1e6])
def test_extreme_exponents_take_the_limit_of_the_shares(rng, exponent):
    dem = terrain(rng, (70, 90), step=0.5)
    filled = velmora.fill_depressions(dem, 1.0)
    out = velmora.flow_accumulation_mfd_compute(dem, 1.0, exponent)
    assert np.all(np.isfinite(out))
    np.testing.assert_array_equal(out, sweep_reference(filled, power_weights(1.0, exponent=exponent)))


def test_steep_drops_do_not_spread_nan():
    c = np.mgrid[0:9, 0:9][1].astype(float)
    dem = 1e300 * (10.0 - c)  # drops of 1e300 per cell: (0.5 x 1e300)^1.1 overflows
    out = velmora.flow_accumulation_mfd_compute(dem, 1.0, 1.1)
    assert np.all(np.isfinite(out))
    # Weights relative to the largest: (b_k / b_max)^1.1, as on a gentle plane.
    plain = velmora.flow_accumulation_mfd_compute(10.0 - c, 1.0, 1.1)
    np.testing.assert_allclose(out, plain, rtol=1e-12)


def test_infinite_cells_share_equally():
    dem = np.add.outer(np.zeros(7), -np.arange(7.0))
    dem[3, 3] = np.inf  # an infinite drop to each of its eight neighbours
    gap = dem.copy()
    gap[3, 3] = np.nan
    for fn in (velmora.flow_accumulation_mfd_compute, velmora.flow_accumulation_adaptive_mfd,
               velmora.flow_accumulation_tfga_compute):
        out = fn(dem)
        assert np.all(np.isfinite(out))
        # The west neighbour gets its eighth on top of what reaches it anyway.
        assert out[3, 2] == pytest.approx(fn(gap)[3, 2] + 1.0 / 8, abs=1e-12)
    # An edge cell at -inf (filling keeps the edge) is an infinite drop for
    # the cells next to it, whose facets towards it have infinite slopes.
    dem = np.add.outer(np.zeros(7), -np.arange(7.0))
    dem[0, 3] = -np.inf
    for fn in (velmora.flow_accumulation_mfd_compute, velmora.flow_accumulation_adaptive_mfd,
               velmora.flow_accumulation_tfga_compute):
        out = fn(dem)
        assert np.all(np.isfinite(out)) and out[0, 3] >= 1.0


def test_overflowing_facet_slopes_still_drain():
    # At cell size 1e-7 the facets towards the north-west corner have
    # gradients that overflow to infinity and point exactly at the corner:
    # their shares are inf x 1 and inf x 0. Taken relative to the steepest
    # facet, the centre still drains, and everything ends in the corner.
    dem = np.full((3, 3), 1.0)
    dem[1, 1] = 0.0
    dem[1, 0] = -1e305
    dem[0, 0] = -1.7e308
    for cell_size in (1e-7, 1.0):
        out = velmora.flow_accumulation_tfga_compute(dem, cell_size)
        assert out[0, 0] == 8.0 and np.all(np.isfinite(out))


@pytest.mark.parametrize("fn", [velmora.flow_accumulation_mfd_compute, velmora.flow_accumulation_adaptive_mfd,
                                velmora.flow_accumulation_tfga_compute])
def test_zero_cell_size_gives_no_nan(rng, fn):
    dem = terrain(rng, (40, 50))
    out = fn(dem, 0.0)
    assert np.all(np.isfinite(out))
    if fn is velmora.flow_accumulation_tfga_compute:
        # No facet has an extent: the fallback's drop / (distance x 0) is
        # infinite everywhere, and its limit weighs drop / distance.
        assert out.sum() > 0


# --- D-infinity ----------------------------------------------------------------------------

FACETS = [(0, 1, 0.0, 1.0), (2, 1, math.pi / 2, -1.0), (2, 3, math.pi / 2, 1.0), (4, 3, math.pi, -1.0),
          (4, 5, math.pi, 1.0), (6, 5, 3 * math.pi / 2, -1.0), (6, 7, 3 * math.pi / 2, 1.0), (0, 7, TWO_PI, -1.0)]


def dinf_reference(dem, cell_size):
    cw = abs(cell_size)
    nb = neighbours(dem)
    present = ~np.isnan(np.stack(nb))
    best = np.zeros(dem.shape)
    angle = np.full(dem.shape, -1.0)
    found = np.zeros(dem.shape, bool)
    with np.errstate(all="ignore"):
        for e1, e2, base, sign in FACETS:
            s1 = (dem - nb[e1]) / cw
            s2 = (nb[e1] - nb[e2]) / cw
            use = present[e1] & present[e2] & ~((s1 == 0) & (s2 == 0))
            r = scalar_map(math.atan2, np.where(use, s2, 0.0), np.where(use, s1, 1.0))
            s = np.sqrt(s1 * s1 + s2 * s2)
            below, above = r < 0, r > math.pi / 4
            s = np.where(below, s1, np.where(above, (dem - nb[e2]) / (SQRT2 * cw), s))
            r = np.where(below, 0.0, np.where(above, math.pi / 4, r))
            better = use & (s > best)
            a = sign * r + base
            a = np.where(a >= TWO_PI, a - TWO_PI, np.where(a < 0, a + TWO_PI, a))
            best = np.where(better, s, best)
            angle = np.where(better, a, angle)
            found |= better
        fallback = ~found & ~present.all(axis=0)
        drop_best = np.zeros(dem.shape)
        for k, (_, _, d) in enumerate(D8):
            drop = (dem - nb[k]) / (d * cw)
            better = fallback & present[k] & (drop > drop_best)
            drop_best = np.where(better, drop, drop_best)
            angle = np.where(better, k * math.pi / 4, angle)
    angle[np.isnan(dem)] = np.nan
    return angle


@pytest.mark.parametrize("shape, cell_size, step", [((300, 1100), 1.0, None), ((200, 150), 30.0, 1.0),
                                                    ((90, 80), -0.5, 0.5), ((100, 130), 30.0, None)])
def test_dinf_matches_reference(rng, shape, cell_size, step):
    dem = terrain(rng, shape, step=step)
    if step:
        dem[5:9, 5:9] = np.add.outer(np.arange(4.0), np.arange(4.0))  # s1 == s2: exactly on a facet's edge
        dem[10, 10:14] = [np.inf, -np.inf, np.inf, 1e308]
    np.testing.assert_array_equal(velmora.flow_direction_dinf(dem, cell_size), dinf_reference(dem, cell_size))


@pytest.mark.parametrize("east, south, angle", [(-1, 0, 0.0), (0, 1, math.pi / 2), (1, 0, math.pi),
                                                (0, -1, 3 * math.pi / 2), (-1, 1, math.pi / 4),
                                                (-1, -0.5, TWO_PI - math.atan(0.5))])
def test_dinf_of_planes(east, south, angle):
    r, c = np.mgrid[0:5, 0:5].astype(float)
    out = velmora.flow_direction_dinf(east * c + south * r)
    assert out[2, 2] == pytest.approx(angle, abs=1e-15)
    assert np.all((out[1:-1, 1:-1] >= 0) & (out[1:-1, 1:-1] < TWO_PI))


def test_dinf_just_past_a_facet_edge():
    # s2 = s1 (1 + 2^-52): atan2 gives the next double above pi / 4, so the
    # angle is held to pi / 4 and the slope is the diagonal one.
    dem = np.array([[9.0, 9.0, -2.0**-52], [9.0, 2.0, 1.0], [9.0, 9.0, 9.0]])
    assert math.atan2(1 + 2.0**-52, 1.0) > math.pi / 4
    assert velmora.flow_direction_dinf(dem)[1, 1] == math.pi / 4
    np.testing.assert_array_equal(velmora.flow_direction_dinf(dem), dinf_reference(dem, 1.0))


def test_dinf_pits_flats_nan_and_no_filling():
    dem = np.full((5, 5), 3.0)
    dem[2, 2] = 1.0
    dem[0, 0] = np.nan
    out = velmora.flow_direction_dinf(dem)
    assert out[2, 2] == -1.0 and np.isnan(out[0, 0])
    assert out[1, 1] == pytest.approx(7 * math.pi / 4)  # into the pit: not filled first
    assert np.all(velmora.flow_direction_dinf(np.ones((4, 4)))[1:3, 1:3] == -1.0)
    # A corner cell without a usable facet falls back to its steepest lower
    # neighbour's direction k pi / 4.
    edge = np.array([[5.0, 4.0, 5.0], [5.0, np.nan, 5.0], [5.0, 5.0, 5.0]])
    assert velmora.flow_direction_dinf(edge)[0, 0] == 0.0
    edge[1, 0] = 2.0
    assert velmora.flow_direction_dinf(edge)[0, 0] == 3 * math.pi / 2


# --- thread counts ---------------------------------------------------------------------------

OUTPUTS = """
import numpy as np
rng = np.random.default_rng(8)
dem = rng.normal(0, 1, (300, 1100)).cumsum(axis=0).cumsum(axis=1) * 0.3 + rng.normal(0, 2, (300, 1100))
dem[rng.random(dem.shape) < 0.01] = np.nan
outputs = [velmora.flow_direction_dinf(dem, 3.0), velmora.flow_accumulation_mfd_compute(dem, 3.0),
           velmora.flow_accumulation_adaptive_mfd(dem, 3.0), velmora.flow_accumulation_tfga_compute(dem, 3.0)]
"""


@pytest.mark.parametrize("threads", ["1", "3"])
def test_thread_counts_agree(threads):
    namespace = {"velmora": velmora}
    exec(OUTPUTS, namespace)
    assert digest_in_child(OUTPUTS, OMP_NUM_THREADS=threads) == digest(namespace["outputs"])


# --- the Python functions -------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("flow_accumulation_mfd_compute", "(dem, cell_size=1.0, exponent=1.1)",
         "Compute MFD (Multiple Flow Direction) accumulation."),
        ("flow_accumulation_adaptive_mfd", "(dem, cell_size=1.0, convergence=8.9)",
         "Adaptive MFD flow accumulation (Qin 2011)."),
        ("flow_accumulation_tfga_compute", "(dem, cell_size=1.0)", "TFGA (Facet-to-Facet) flow accumulation."),
        ("flow_direction_dinf", "(dem, cell_size=1.0)",
         "Compute D-infinity flow direction (Tarboton 1997).\nReturns continuous flow angles in radians [0, 2π), "
         "-1 for pits."),
    ],
)
def test_signatures_and_docstrings(name, signature, doc):
    fn = getattr(velmora, name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == doc


def test_registration_order():
    order = ["flow_direction_d8", "flow_direction_dinf", "flow_accumulation_d8", "breach_fill",
             "flow_accumulation_mfd_compute", "stream_network_compute", "surface_area_ratio_compute",
             "valley_depth_compute", "convergence_index_compute", "wind_exposure_compute", "cost_distance_compute",
             "viewshed_xdraw_compute", "watershed_compute", "flow_accumulation_tfga_compute",
             "flow_accumulation_adaptive_mfd", "priority_flood_flat_compute"]
    present = [name for name in velmora.__all__ if name in order]
    assert present == order
