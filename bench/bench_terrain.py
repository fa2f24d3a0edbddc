"""Terrain derivatives against vectorised NumPy (and SciPy ndimage) computations
of the same values."""
import atexit
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import numpy as np
from scipy import ndimage

import velmora
from harness import Case, copy_floor

N = 4096


def sample_dem(n=N, seed=0):
    """A rough, smooth-ish surface: cumulative sums of noise give realistic gradients."""
    rng = np.random.default_rng(seed)
    return np.ascontiguousarray(rng.normal(0.0, 1.0, (n, n)).cumsum(axis=0).cumsum(axis=1) * 0.05)


def horn_letters(dem):
    return (dem[:-2, :-2], dem[:-2, 1:-1], dem[:-2, 2:], dem[1:-1, :-2], dem[1:-1, 2:],
            dem[2:, :-2], dem[2:, 1:-1], dem[2:, 2:])


def numpy_horn_sums(dem):
    a, b, c, d, f, g, h, i = horn_letters(dem)
    gx = (i + (c + 2 * f)) - (g + (a + 2 * d))
    gy = (i + (g + 2 * h)) - (c + (a + 2 * b))
    return gx, gy


def numpy_horn_slope(dem, cell_size):
    gx, gy = numpy_horn_sums(dem)
    denom = cell_size * 8.0
    p, q = gx / denom, gy / denom
    out = np.full(dem.shape, np.nan)
    out[1:-1, 1:-1] = np.arctan(np.sqrt(p * p + q * q)) * 57.29577951308232
    return out


def numpy_aspect(dem):
    gx, gy = numpy_horn_sums(dem)
    theta = np.arctan2(-gx, gy)
    theta[theta < 0] += 6.283185307179586
    degrees = theta * 57.29577951308232
    degrees[(np.abs(gx) < 1e-10) & (np.abs(gy) < 1e-10)] = -1.0
    degrees[np.isnan(degrees)] = -1.0
    out = np.full(dem.shape, -1.0)
    out[1:-1, 1:-1] = degrees
    return out


def numpy_hillshade(dem, cell_size, azimuth=315.0, altitude=45.0):
    gx, gy = numpy_horn_sums(dem)
    denom = cell_size * 8.0
    dzdx, dzdy = gx / denom, gy / denom
    s = np.arctan(np.sqrt(dzdy * dzdy + dzdx * dzdx))
    a = np.arctan2(-dzdy, -dzdx)
    a[a < 0] += 6.283185307179586
    a[(np.abs(dzdx) < 1e-10) & (np.abs(dzdy) < 1e-10)] = 0.0
    rad = 0.017453292519943295
    light = (azimuth - 90.0) * rad
    zenith = (90.0 - altitude) * rad
    v = np.cos(light - a) * (np.sin(s) * np.sin(zenith)) + np.cos(s) * np.cos(zenith)
    v = np.floor(255.0 * np.clip(v, 0.0, 1.0) + 0.5)
    v[np.isnan(v)] = 0.0
    out = np.zeros(dem.shape)
    out[1:-1, 1:-1] = v
    return out


def nan_frame(out, width):
    out[:width] = np.nan
    out[-width:] = np.nan
    out[:, :width] = np.nan
    out[:, -width:] = np.nan
    return out


def scipy_window_sums(values, radius):
    """Sum over the square window without its centre (box filter route)."""
    k = 2 * radius + 1
    return ndimage.uniform_filter(values, size=k, mode="constant") * (k * k) - values


def scipy_tpi(dem, radius):
    n = (2 * radius + 1) ** 2 - 1
    return nan_frame(dem - scipy_window_sums(dem, radius) / n, radius)


def scipy_dev(dem, radius):
    n = (2 * radius + 1) ** 2 - 1
    mean = scipy_window_sums(dem, radius) / n
    variance = scipy_window_sums(dem * dem, radius) / n - mean * mean
    return nan_frame((dem - mean) / np.sqrt(variance), radius)


def xrspatial_peers(dem, cell_size, **functions):
    """xarray-spatial's functions (by name) on the DEM as a DataArray whose
    coordinates step by the cell size, where it is installed."""
    try:
        import xarray as xr
        import xrspatial
    except ImportError:
        return {}
    coords = {"y": np.arange(dem.shape[0], dtype=np.float64) * cell_size,
              "x": np.arange(dem.shape[1], dtype=np.float64) * cell_size}
    raster = xr.DataArray(dem, dims=["y", "x"], coords=coords)
    return {label: (lambda fn=getattr(xrspatial, name): fn(raster).values) for label, name in functions.items()}


def cases():
    dem = sample_dem()
    size = f"{N}x{N}"
    close = dict(rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(velmora.slope(dem, 30.0), numpy_horn_slope(dem, 30.0), **close)
    np.testing.assert_allclose(velmora.aspect_degrees(dem, 30.0), numpy_aspect(dem), **close)
    return [
        Case("slope", size, lambda: velmora.slope(dem, 30.0),
             {"numpy": lambda: numpy_horn_slope(dem, 30.0), "copy floor": copy_floor(dem),
              **xrspatial_peers(dem, 30.0, **{"xarray-spatial": "slope"})}),
        Case("aspect_degrees", size, lambda: velmora.aspect_degrees(dem, 30.0),
             {"numpy": lambda: numpy_aspect(dem)}),
    ]


# Window radii of the position indices: the direct sums up to the crossover
# (TPI 4, DEV 10), the running window sums above it.
WINDOW_RADII = (3, 10, 30, 100)


def window_cases():
    dem = sample_dem()
    size = f"{N}x{N}"
    cases = []
    for radius in WINDOW_RADII:
        # Box filters sum with running totals, so they agree only up to rounding.
        np.testing.assert_allclose(velmora.tpi_compute(dem, 30.0, radius), scipy_tpi(dem, radius),
                                   rtol=1e-6, atol=1e-6)
        np.testing.assert_allclose(velmora.dev_compute(dem, 30.0, radius), scipy_dev(dem, radius),
                                   rtol=1e-4, atol=1e-4)
        cases += [
            Case(f"tpi_compute r={radius}", size, lambda r=radius: velmora.tpi_compute(dem, 30.0, r),
                 {"scipy": lambda r=radius: scipy_tpi(dem, r)}, repeat=3),
            Case(f"dev_compute r={radius}", size, lambda r=radius: velmora.dev_compute(dem, 30.0, r),
                 {"scipy": lambda r=radius: scipy_dev(dem, r)}, repeat=3),
        ]
    return cases


# --- hillshades against gdaldem (GDAL's command-line tool, when installed) ------
#
# gdaldem runs as its own process on a file, so it is timed as one: the DEM is
# written once as raw float64 with an ENVI header (no compression or decoding
# to pay for), gdaldem reads it back from the page cache (its counterpart of
# velmora copying the NumPy array) and writes the shade to GDAL's in-memory
# driver (-of MEM), so no output file is written. Its times still include the
# process start-up, measured on a 3 x 3 DEM and printed beside the rows:
# subtract it for the computation alone.
#
# gdaldem lights the same azimuth (checked below, within the one level by which
# its 1..255 scale differs). Its -multidirectional shade is a different
# formula: that row is a speed reference only.


def write_envi(dem, path, cell_size):
    dem.astype("<f8").tofile(path.with_suffix(".bil"))
    path.with_suffix(".hdr").write_text(
        f"ENVI\nsamples = {dem.shape[1]}\nlines = {dem.shape[0]}\nbands = 1\nheader offset = 0\n"
        f"file type = ENVI Standard\ndata type = 5\ninterleave = bsq\nbyte order = 0\n"
        f"map info = {{Arbitrary, 1, 1, 0, 0, {cell_size}, {cell_size}, 0, North}}\n")
    return path.with_suffix(".bil")


def gdaldem(dem_file, *options, output=None):
    """gdaldem hillshade of the file, written as raw bytes to `output` if given, else kept in memory."""
    target = ["-of", "ENVI", str(output)] if output else ["-of", "MEM", "shade"]
    subprocess.run(["gdaldem", "hillshade", "-q", *options, *target[:2], str(dem_file), target[2]], check=True)


def hillshade_cases():
    dem = sample_dem()
    size = f"{N}x{N}"
    np.testing.assert_allclose(velmora.hillshade_compute(dem, 30.0), numpy_hillshade(dem, 30.0), atol=1.0)
    peers = {"numpy": lambda: numpy_hillshade(dem, 30.0), "copy floor": copy_floor(dem)}
    multi_peers = {"copy floor": copy_floor(dem)}
    if shutil.which("gdaldem"):
        work = Path(tempfile.mkdtemp(prefix="velmora-bench-"))
        atexit.register(shutil.rmtree, work, ignore_errors=True)
        big = write_envi(dem, work / "dem", 30.0)
        tiny = write_envi(np.zeros((3, 3)), work / "tiny", 30.0)
        gdaldem(big, "-az", "315", output=work / "shade")
        theirs = np.fromfile(work / "shade", dtype=np.uint8).reshape(dem.shape).astype(np.float64)
        assert np.abs(theirs - velmora.hillshade_compute(dem, 30.0))[1:-1, 1:-1].max() <= 1.0
        start = []
        for _ in range(5):
            t = time.perf_counter()
            gdaldem(tiny)
            start.append(time.perf_counter() - t)
        print(f"(gdaldem: process start-up on a 3x3 DEM {min(start):.4f} s, included in its times below)")
        peers["gdaldem"] = lambda: gdaldem(big, "-az", "315")
        multi_peers["gdaldem multi"] = lambda: gdaldem(big, "-multidirectional")
    return [
        Case("hillshade_compute", size, lambda: velmora.hillshade_compute(dem, 30.0), peers),
        Case("multidirectional_hillshade", size, lambda: velmora.multidirectional_hillshade(dem, 30.0), multi_peers),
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
             {"numpy": lambda: numpy_general_curvature(dem, 30.0), "copy floor": copy_floor(dem),
              **xrspatial_peers(dem, 30.0, **{"xarray-spatial": "curvature"})}),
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
