"""Focal statistics over square and circular windows."""
import inspect
import math

import numpy as np
import pytest

import velmora
from conftest import ISA_CAPS, digest, digest_in_child

FOCAL = {
    "mean": velmora.focal_mean, "sum": velmora.focal_sum, "std": velmora.focal_std, "min": velmora.focal_min,
    "max": velmora.focal_max, "range": velmora.focal_range, "median": velmora.focal_median,
}


def offsets(radius, circular):
    return [(dr, dc) for dr in range(-radius, radius + 1) for dc in range(-radius, radius + 1)
            if not circular or dr * dr + dc * dc <= radius * radius]


def focal_reference(data, radius, circular, statistic):
    """Every window gathered in visiting order (rows outer, columns inner),
    NaN and off-grid cells left out; sums in that order, one accumulator."""
    rows, cols = data.shape
    padded = np.full((rows + 2 * radius, cols + 2 * radius), np.nan)
    padded[radius:radius + rows, radius:radius + cols] = data
    layers = np.stack([padded[radius + dr:radius + dr + rows, radius + dc:radius + dc + cols]
                       for dr, dc in offsets(radius, circular)])
    valid = ~np.isnan(layers)
    w = valid.sum(axis=0)
    total = np.zeros(data.shape)
    with np.errstate(invalid="ignore"):  # +inf and -inf in one window
        for layer, ok in zip(layers, valid):
            total += np.where(ok, layer, 0.0)
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        mean = total / w
        if statistic == "sum":
            out = total
        elif statistic == "mean":
            out = mean
        elif statistic == "std":
            squares = np.zeros(data.shape)
            for layer, ok in zip(layers, valid):
                squares += np.where(ok, (layer - mean) * (layer - mean), 0.0)
            out = np.sqrt(squares / w)
        elif statistic == "min":
            out = np.nanmin(np.where(valid, layers, np.inf), axis=0)
        elif statistic == "max":
            out = np.nanmax(np.where(valid, layers, -np.inf), axis=0)
        elif statistic == "range":
            out = np.max(np.where(valid, layers, -np.inf), axis=0) - np.min(np.where(valid, layers, np.inf), axis=0)
        else:
            ordered = np.sort(np.where(valid, layers, np.inf), axis=0)
            lower = np.take_along_axis(ordered, ((w - 1) // 2)[None], axis=0)[0]
            upper = np.take_along_axis(ordered, (w // 2)[None], axis=0)[0]
            out = np.where(w % 2 == 1, upper, (lower + upper) * 0.5)
    return np.where(w > 0, out, np.nan)


@pytest.mark.parametrize("statistic", FOCAL)
@pytest.mark.parametrize("radius, circular", [(1, False), (1, True), (2, True), (3, False), (5, True), (9, False)])
def test_focal_statistics_match_gathered_windows(rng, statistic, radius, circular):
    data = rng.normal(100.0, 20.0, (300, 517)).round(1)  # repeated values for the median
    data[rng.random(data.shape) < 0.03] = np.nan
    data[100:110, 200:215] = np.nan  # windows wholly missing
    data[50, 60], data[250, 400] = np.inf, -np.inf
    out = FOCAL[statistic](data, radius, circular)
    expected = focal_reference(data, radius, circular, statistic)
    if statistic in ("mean", "sum", "std") and radius > 1:
        # Running window sums: as accurate as the direct sums, not bit for bit.
        np.testing.assert_array_equal(np.isnan(out), np.isnan(expected))
        np.testing.assert_allclose(out, expected, rtol=1e-12, atol=1e-9)
    else:
        np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("radius, circular", [(1, False), (3, False), (4, False), (9, False), (3, True), (8, True)])
@pytest.mark.parametrize("shape", [(40, 203), (23, 17), (9, 30), (140, 70)])
def test_medians_of_complete_and_partial_windows(rng, radius, circular, shape):
    # Mostly complete windows, with a few holding NaN or clipped by the
    # edges; widths that do not fill whole blocks of cells; enough rows for
    # several bands of sliding windows; ties, infinities and a wholly
    # missing patch.
    data = rng.integers(0, 40, shape).astype(float)
    data[rng.random(shape) < 0.002] = np.nan
    data[shape[0] // 2, 3], data[1, shape[1] - 2] = np.inf, -np.inf
    data[2:5, 2:4] = np.nan
    if shape[0] > 100:
        data[60:90, 20:50] = np.nan  # windows without a value
    np.testing.assert_array_equal(velmora.focal_median(data, radius, circular),
                                  focal_reference(data, radius, circular, "median"))


def exact_window_sums(data, radius, circular, statistic):
    """Window mean, sum or standard deviation with long-double sums."""
    rows, cols = data.shape
    out = np.full(data.shape, np.nan)
    disc = np.array([[not circular or dr * dr + dc * dc <= radius * radius for dc in range(-radius, radius + 1)]
                     for dr in range(-radius, radius + 1)])
    for r in range(rows):
        for c in range(cols):
            r0, c0 = max(r - radius, 0), max(c - radius, 0)
            v = data[r0:r + radius + 1, c0:c + radius + 1].astype(np.longdouble)
            inside = disc[r0 - (r - radius):r0 - (r - radius) + v.shape[0], c0 - (c - radius):c0 - (c - radius) + v.shape[1]]
            v = v[inside & ~np.isnan(v)]
            if v.size == 0:
                continue
            mean = v.sum() / v.size
            value = {"sum": v.sum(), "mean": mean, "std": np.sqrt(((v - mean) ** 2).sum() / v.size)}[statistic]
            out[r, c] = float(value)
    return out


@pytest.mark.parametrize("statistic", ["mean", "sum", "std"])
@pytest.mark.parametrize("radius, circular", [(2, False), (4, False), (40, False), (2**64 - 1, False), (2, True),
                                              (7, True), (40, True), (2**64 - 1, True)])
def test_large_windows_sum_as_exactly_as_direct_sums(rng, statistic, radius, circular):
    data = 8000.0 + rng.uniform(-0.01, 0.01, (37, 45))
    data[rng.random(data.shape) < 0.05] = np.nan
    out = FOCAL[statistic](data, radius, circular)
    expected = exact_window_sums(data, min(radius, 100), circular, statistic)
    np.testing.assert_array_equal(np.isnan(out), np.isnan(expected))
    np.testing.assert_allclose(out, expected, rtol=1e-12 if statistic != "std" else 1e-9, atol=0)


@pytest.mark.parametrize("statistic", ["mean", "sum", "std"])
@pytest.mark.parametrize("circular", [False, True])
def test_large_windows_with_infinities_and_huge_values_give_the_direct_results(rng, statistic, circular):
    data = rng.normal(0.0, 1.0, (30, 40))
    data[5, 5], data[20, 30], data[22, 31] = np.inf, -np.inf, 1e300
    radius = 6
    out = FOCAL[statistic](data, radius, circular)
    expected = focal_reference(data, radius, circular, statistic)
    special = np.zeros(data.shape, bool)
    for r, c in [(5, 5), (20, 30), (22, 31)]:
        for dr, dc in offsets(radius, circular):
            if 0 <= r + dr < 30 and 0 <= c + dc < 40:
                special[r + dr, c + dc] = True
    np.testing.assert_array_equal(out[special], expected[special])
    np.testing.assert_allclose(out[~special], expected[~special], rtol=1e-12, atol=1e-12)


def test_focal_edge_cases():
    four = np.array([[1.0, 2.0], [3.0, 4.0]])
    assert np.all(velmora.focal_std(four) == math.sqrt(1.25))
    assert np.all(velmora.focal_median(four) == 2.5)
    assert velmora.focal_median(np.array([[1.0, 2.0, 3.0]]))[0, 1] == 2.0
    ones = np.ones((5, 6))
    counts = velmora.focal_sum(ones)
    assert counts[0, 0] == 4 and counts[0, 2] == 6 and counts[2, 2] == 9
    assert velmora.focal_sum(ones, 1, True)[2, 2] == 5 and velmora.focal_sum(ones, 2, True)[2, 2] == 13
    lonely = np.full((4, 4), np.nan)
    lonely[1, 1] = 7.0
    for name, expected in [("mean", 7.0), ("min", 7.0), ("max", 7.0), ("median", 7.0), ("sum", 7.0), ("range", 0.0),
                           ("std", 0.0)]:
        out = FOCAL[name](lonely)
        assert out[0, 0] == expected and np.isnan(out[3, 3]), name
    assert velmora.focal_mean(np.array([[3.5]]))[0, 0] == 3.5
    assert np.isnan(velmora.focal_mean(np.array([[np.nan]]))[0, 0])
    assert velmora.focal_mean(np.zeros((0, 3))).shape == (0, 3)


@pytest.mark.parametrize("statistic", FOCAL)
def test_focal_radius_zero_fails_and_huge_radii_cover_the_grid(rng, statistic):
    with pytest.raises(ValueError, match=r"^Algorithm error: Focal radius must be > 0$"):
        FOCAL[statistic](np.ones((3, 3)), 0)
    data = rng.random((9, 11))
    whole = FOCAL[statistic](data, 10)
    for radius in (2**63, 2**64 - 1):
        for circular in (False, True):
            # Running sums may differ from each other in the last bit.
            np.testing.assert_allclose(FOCAL[statistic](data, radius, circular), whole, rtol=1e-14, atol=0)
    with pytest.raises(OverflowError):
        FOCAL[statistic](data, -1)
    # A grid without cells returns its empty result at once for any radius.
    for shape in [(0, 0), (0, 5), (5, 0)]:
        for radius in (2**31, 2**40, 2**64 - 1):
            assert FOCAL[statistic](np.zeros(shape), radius).shape == shape


@pytest.mark.parametrize("name, doc", [
    ("focal_mean", "Focal mean statistic."), ("focal_std", "Focal standard deviation."),
    ("focal_range", "Focal range (max - min)."), ("focal_min", "Focal minimum statistic."),
    ("focal_max", "Focal maximum statistic."), ("focal_sum", "Focal sum statistic."),
    ("focal_median", "Focal median statistic."),
])
def test_focal_signatures_and_docstrings(name, doc):
    fn = getattr(velmora, name)
    assert str(inspect.signature(fn)) == "(data, radius=1, circular=False)"
    assert fn.__doc__ == doc


# The square order statistics have their own vector paths (a selection
# network for the median of radii 1 to 3, sliding extremes for the others).
SQUARE_ORDER_OUTPUTS = """
import numpy as np
rng = np.random.default_rng(5)
small = rng.normal(size=(40, 64))
small[rng.random(small.shape) < 0.05] = np.nan
large = rng.normal(100.0, 20.0, (300, 1100)).round(1)
large[rng.random(large.shape) < 0.03] = np.nan
large[100:110, 200:215] = np.nan
outputs = [getattr(velmora, name)(data, radius, False) for data in (small, large)
           for name in ("focal_median", "focal_min", "focal_max", "focal_range") for radius in (1, 2, 3)]
"""


@pytest.mark.parametrize("cap", [cap for cap in ISA_CAPS if cap])
def test_square_order_statistics_match_the_reference_under_every_instruction_set(cap):
    namespace = {"velmora": velmora}
    exec(SQUARE_ORDER_OUTPUTS, namespace)
    small, large = namespace["small"], namespace["large"]
    expected = [focal_reference(data, radius, False, name.removeprefix("focal_"))
                for data in (small, large) for name in ("focal_median", "focal_min", "focal_max", "focal_range")
                for radius in (1, 2, 3)]
    for ours, reference in zip(namespace["outputs"], expected):
        np.testing.assert_array_equal(ours, reference)
    assert digest_in_child(SQUARE_ORDER_OUTPUTS, VELMORA_MAX_ISA=cap) == digest(expected)
