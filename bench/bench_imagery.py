"""Spectral indices against the NumPy expressions of the same formulas (plain,
and with the guard a careful user adds) and against the floor of reading the
bands once and writing one grid."""
import numpy as np

import velmora
from harness import Case, peak_above_inputs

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


# The plain expressions a user writes, without the guard: NumPy's fastest form.
PLAIN = {
    "ndvi_compute": lambda nir, red: (nir - red) / (nir + red),
    "savi_compute": lambda nir, red: 1.5 * ((nir - red) / ((nir + red) + 0.5)),
    "msavi_compute": lambda nir, red: ((2.0 * nir + 1.0) - np.sqrt((2.0 * nir + 1.0) ** 2 - 8.0 * (nir - red))) * 0.5,
    "evi_compute": lambda nir, red, blue: 2.5 * (nir - red) / (6.0 * red + nir - 7.5 * blue + 1.0),
    "bsi_compute": lambda swir, nir, red, blue: ((swir + red) - (nir + blue)) / ((swir + red) + (nir + blue)),
}


def read_floor(*bands):
    """Reading every band once and writing one new grid, NumPy's cheapest way."""
    def run():
        out = np.add(bands[0], bands[1])
        for band in bands[2:]:
            np.add(out, band, out=out)
        return out

    return run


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
                        {"numpy plain": lambda name=name, bands=bands: PLAIN[name](*bands),
                         "numpy guarded": lambda ref=ref, bands=bands: ref(*bands), "read floor": read_floor(*bands)},
                        repeat=3))
    return out


def peak_memory(n=N):
    """Peak resident memory above the caller's arrays, in grids: the result is
    one grid, so a function that reads its inputs in place stays near 1."""
    setup = f"rng = np.random.default_rng(0); nir = rng.random(({n}, {n})); red = rng.random(({n}, {n}))"
    for call in ["ndvi_compute(nir, red)", "slope(nir, 10.0)"]:
        grids = peak_above_inputs(setup, call, unit="nir")
        print(f"peak memory above the inputs, {call.split('(')[0]} {n}x{n}: {grids:.3f} grids")


if __name__ == "__main__":
    peak_memory()
