"""Spectral indices against the NumPy expressions of the same formulas (the
guard included, as a user would write it) and against the copy floor."""
import numpy as np

import velmora
from harness import Case, copy_floor

N = 4096
GUARD = 1e-10


def sample_bands(count, n=N, seed=0):
    """Reflectance-like bands with a few missing cells."""
    rng = np.random.default_rng(seed)
    bands = [rng.uniform(0.0, 0.6, (n, n)) for _ in range(count)]
    for band in bands:
        band[rng.random((n, n)) < 1e-3] = np.nan
    return bands


def numpy_ndvi(nir, red):
    with np.errstate(all="ignore"):
        s = nir + red
        out = (nir - red) / s
    out[np.abs(s) < GUARD] = np.nan
    return out


def numpy_savi(nir, red, l_factor=0.5):
    with np.errstate(all="ignore"):
        d = (nir + red) + l_factor
        out = (l_factor + 1.0) * ((nir - red) / d)
    out[np.abs(d) < GUARD] = np.nan
    return out


def numpy_evi(nir, red, blue, g=2.5, c1=6.0, c2=7.5, l=1.0):
    with np.errstate(all="ignore"):
        d = (((c1 * red) + nir) - (blue * c2)) + l
        out = ((nir - red) * g) / d
    out[np.abs(d) < GUARD] = np.nan
    return out


def numpy_msavi(nir, red):
    with np.errstate(all="ignore"):
        t = (nir + nir) + 1.0
        radicand = t * t + (nir - red) * (-8.0)
        out = (t - np.sqrt(radicand)) * 0.5
    out[radicand < 0.0] = np.nan
    return out


def numpy_bsi(swir, nir, red, blue):
    with np.errstate(all="ignore"):
        s1 = swir + red
        s2 = nir + blue
        s = s1 + s2
        out = (s1 - s2) / s
    out[np.abs(s) < GUARD] = np.nan
    return out


def cases():
    size = f"{N}x{N}"
    nir, red, blue, swir = sample_bands(4)
    out = []
    for name, fn, ref, bands in [
        ("ndvi_compute", velmora.ndvi_compute, numpy_ndvi, (nir, red)),
        ("savi_compute", velmora.savi_compute, numpy_savi, (nir, red)),
        ("msavi_compute", velmora.msavi_compute, numpy_msavi, (nir, red)),
        ("evi_compute", velmora.evi_compute, numpy_evi, (nir, red, blue)),
        ("bsi_compute", velmora.bsi_compute, numpy_bsi, (swir, nir, red, blue)),
    ]:
        ours = fn(*bands)
        np.testing.assert_array_equal(ours, ref(*bands))
        out.append(Case(name, size, lambda fn=fn, bands=bands: fn(*bands),
                        {"numpy": lambda ref=ref, bands=bands: ref(*bands), "copy floor": copy_floor(*bands)},
                        repeat=3))
    return out
