"""Terrain derivatives against vectorised NumPy computations of the same values."""
import numpy as np

import velmora
from harness import Case, copy_floor

N = 4096


def sample_dem(n=N, seed=0):
    """A rough, smooth-ish surface: cumulative sums of noise give realistic gradients."""
    rng = np.random.default_rng(seed)
    return np.ascontiguousarray(rng.normal(0.0, 1.0, (n, n)).cumsum(axis=0).cumsum(axis=1) * 0.05)


def numpy_horn_slope(dem, cell_size):
    a, b, c = dem[:-2, :-2], dem[:-2, 1:-1], dem[:-2, 2:]
    d, f = dem[1:-1, :-2], dem[1:-1, 2:]
    g, h, i = dem[2:, :-2], dem[2:, 1:-1], dem[2:, 2:]
    denom = cell_size * 8.0
    p = ((i + (c + 2 * f)) - (g + (a + 2 * d))) / denom
    q = ((i + (g + 2 * h)) - (c + (a + 2 * b))) / denom
    out = np.full(dem.shape, np.nan)
    out[1:-1, 1:-1] = np.arctan(np.sqrt(p * p + q * q)) * 57.29577951308232
    return out


def cases():
    dem = sample_dem()
    size = f"{N}x{N}"
    check = numpy_horn_slope(dem, 30.0)
    np.testing.assert_allclose(velmora.slope(dem, 30.0), check, rtol=1e-12, atol=1e-12)
    return [
        Case("slope", size, lambda: velmora.slope(dem, 30.0),
             {"numpy": lambda: numpy_horn_slope(dem, 30.0), "copy floor": copy_floor(dem)}),
    ]


# --- curvatures, shape index, convergence, surface area ratio ---------------------


def _letters(dem):
    return (dem[:-2, :-2], dem[:-2, 1:-1], dem[:-2, 2:], dem[1:-1, :-2], dem[1:-1, 1:-1], dem[1:-1, 2:],
            dem[2:, :-2], dem[2:, 1:-1], dem[2:, 2:])


def numpy_general_curvature(dem, cell_size):
    a, b, c, d, e, f, g, h, i = _letters(dem)
    six, three2, four2 = cell_size * 6.0, 3.0 * cell_size * cell_size, cell_size * cell_size * 4.0
    p = ((c + f + i) - a - d - g) / six
    q = ((a + b + c) - g - h - i) / six
    r = ((a + c + d + f + g + i) - 2.0 * (b + e + h)) / three2
    t = ((a + b + c + g + h + i) - 2.0 * (d + e + f)) / three2
    s = (((c + g) - a) - i) / four2
    gg = p * p + q * q
    out = np.full(dem.shape, np.nan)
    out[1:-1, 1:-1] = -((1 + p * p) * t + ((1 + q * q) * r - ((p + p) * q) * s)) / ((2 * (1 + gg)) * np.sqrt(1 + gg))
    return out


def numpy_curvedness(dem, cell_size):
    a, b, c, d, e, f, g, h, i = _letters(dem)
    d2 = cell_size * cell_size
    r = (f + (d - 2.0 * e)) / d2
    t = (h + (b - 2.0 * e)) / d2
    s = (g + ((c - a) - i)) / (d2 * 4.0)
    m = (r + t) * 0.5
    rad = np.sqrt(s * s + ((r - t) * 0.5) ** 2)
    k1, k2 = m + rad, m - rad
    out = np.full(dem.shape, np.nan)
    out[1:-1, 1:-1] = np.sqrt((k2 * k2 + k1 * k1) * 0.5)
    return out


def numpy_surface_area_ratio(dem, cell_size):
    rows, cols = dem.shape
    e = dem[1:-1, 1:-1]
    ring = [(0, 1), (1, 1), (1, 0), (1, -1), (0, -1), (-1, -1), (-1, 0), (-1, 1)]
    z = [dem[1 + dr:rows - 1 + dr, 1 + dc:cols - 1 + dc] - e for dr, dc in ring]
    planar = np.zeros_like(e)
    surface = np.zeros_like(e)
    for k in range(8):
        (dr1, dc1), (dr2, dc2) = ring[k], ring[(k + 1) % 8]
        ux, uy, vx, vy = dc1 * cell_size, -dr1 * cell_size, dc2 * cell_size, -dr2 * cell_size
        uz, vz = z[k], z[(k + 1) % 8]
        wx, wy, wz = uy * vz - vy * uz, vx * uz - ux * vz, ux * vy - vx * uy
        planar += np.abs(wz) * 0.5
        surface += np.sqrt((wy * wy + wx * wx) + wz * wz) * 0.5
    out = np.full(dem.shape, np.nan)
    out[1:-1, 1:-1] = surface / planar
    return out


def numpy_convergence_index(dem, radius):
    """Aspect of every interior cell once, then each offset of the square as a
    shifted view of it; cells without a participating neighbour are NaN."""
    a, b, c, d, _, f, g, h, i = _letters(dem)
    gx = ((i + (c + 2 * f)) - (g + (a + 2 * d))) * 0.125
    gy = ((i + (g + 2 * h)) - (c + (a + 2 * b))) * 0.125
    asp = np.degrees(np.arctan2(-gx, gy)) % 360.0
    asp[(np.abs(gx) < 2.220446049250313e-16) & (np.abs(gy) < 2.220446049250313e-16)] = np.nan
    aspect = np.full(dem.shape, np.nan)
    aspect[1:-1, 1:-1] = asp
    rows, cols = dem.shape
    padded = np.full((rows + 2 * radius, cols + 2 * radius), np.nan)
    padded[radius:radius + rows, radius:radius + cols] = aspect
    total = np.zeros(dem.shape)
    count = np.zeros(dem.shape)
    for dr in range(-radius, radius + 1):
        for dc in range(-radius, radius + 1):
            if dr == 0 and dc == 0:
                continue
            bearing = np.degrees(np.arctan2(-dc, dr)) % 360.0
            view = padded[radius + dr:radius + dr + rows, radius + dc:radius + dc + cols]
            delta = np.abs(view - bearing)
            delta = np.where(delta > 180.0, 360.0 - delta, delta)
            ok = ~np.isnan(delta)
            total += np.where(ok, delta, 0.0)
            count += ok
    with np.errstate(invalid="ignore", divide="ignore"):
        out = ((total / count) / 90.0 - 1.0) * 100.0
    out[np.isnan(dem)] = np.nan
    return out


def curvature_cases():
    dem = sample_dem()
    size = f"{N}x{N}"
    checks = [
        (lambda: velmora.curvature_compute(dem, 30.0), lambda: numpy_general_curvature(dem, 30.0)),
        (lambda: velmora.curvedness_compute(dem, 30.0), lambda: numpy_curvedness(dem, 30.0)),
        (lambda: velmora.surface_area_ratio_compute(dem, 30.0), lambda: numpy_surface_area_ratio(dem, 30.0)),
    ]
    for ours, theirs in checks:
        np.testing.assert_allclose(ours(), theirs(), rtol=1e-9, atol=1e-12)
    part = np.ascontiguousarray(dem[:512, :512])
    np.testing.assert_allclose(velmora.convergence_index_compute(part, radius=2), numpy_convergence_index(part, 2),
                               rtol=1e-9, atol=1e-9)
    return [
        Case("curvature_compute", size, lambda: velmora.curvature_compute(dem, 30.0),
             {"numpy": lambda: numpy_general_curvature(dem, 30.0), "copy floor": copy_floor(dem)}),
        Case("advanced_curvature kmax", size, lambda: velmora.advanced_curvature(dem, 30.0, "kmax"),
             {"copy floor": copy_floor(dem)}),
        Case("shape_index_compute", size, lambda: velmora.shape_index_compute(dem, 30.0),
             {"copy floor": copy_floor(dem)}),
        Case("curvedness_compute", size, lambda: velmora.curvedness_compute(dem, 30.0),
             {"numpy": lambda: numpy_curvedness(dem, 30.0)}),
        Case("surface_area_ratio_compute", size, lambda: velmora.surface_area_ratio_compute(dem, 30.0),
             {"numpy": lambda: numpy_surface_area_ratio(dem, 30.0)}),
        Case("convergence_index r=1", size, lambda: velmora.convergence_index_compute(dem, radius=1),
             {"numpy": lambda: numpy_convergence_index(dem, 1)}, repeat=3),
        Case("convergence_index r=3", size, lambda: velmora.convergence_index_compute(dem, radius=3),
             {"numpy": lambda: numpy_convergence_index(dem, 3)}, repeat=2),
    ]
