"""Spectral indices: every function against a NumPy evaluation of its formula in
the same order of operations, bit for bit, plus the guards, the missing-value
rule, the shape checks and the Python signatures."""
import hashlib
import inspect
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import velmora

from conftest import ISA_CAPS, run_checks

GUARD = 1e-10


def guarded(value, bad, *bands):
    """value, with NaN where `bad` holds or any band is NaN."""
    out = np.where(bad, np.nan, value)
    for band in bands:
        out[np.isnan(band)] = np.nan
    return out


def normalized_difference(a, b):
    s = a + b
    return guarded((a - b) / s, np.abs(s) < GUARD, a, b)


def savi(nir, red, l_factor=0.5):
    d = (nir + red) + l_factor
    return guarded((l_factor + 1.0) * ((nir - red) / d), np.abs(d) < GUARD, nir, red)


def evi(nir, red, blue, g=2.5, c1=6.0, c2=7.5, l=1.0):
    d = (((c1 * red) + nir) - (blue * c2)) + l
    return guarded(((nir - red) * g) / d, np.abs(d) < GUARD, nir, red, blue)


def evi2(nir, red):
    d = ((red * 2.4) + nir) + 1.0
    return guarded(((nir - red) * 2.5) / d, np.abs(d) < GUARD, nir, red)


def msavi(nir, red):
    t = (nir + nir) + 1.0
    radicand = t * t + (nir - red) * (-8.0)
    return guarded((t - np.sqrt(radicand)) * 0.5, radicand < 0.0, nir, red)


def bsi(swir, nir, red, blue):
    """In the Python argument order: SWIR and red against NIR and blue."""
    s1 = swir + red
    s2 = nir + blue
    return guarded((s1 - s2) / (s1 + s2), np.abs(s1 + s2) < GUARD, swir, nir, red, blue)


def reci(nir, red_edge):
    return guarded(nir / red_edge + (-1.0), np.abs(red_edge) < GUARD, nir, red_edge)


# name, band parameters, NumPy reference (taking the bands in that order)
FUNCTIONS = [
    ("ndvi_compute", ("nir", "red"), normalized_difference),
    ("ndwi_compute", ("green", "nir"), normalized_difference),
    ("savi_compute", ("nir", "red"), savi),
    ("normalized_diff", ("a", "b"), normalized_difference),
    ("mndwi_compute", ("green", "swir"), normalized_difference),
    ("nbr_compute", ("nir", "swir"), normalized_difference),
    ("evi_compute", ("nir", "red", "blue"), evi),
    ("bsi_compute", ("swir", "nir", "red", "blue"), bsi),
    ("ndre_compute", ("nir", "red_edge"), normalized_difference),
    ("gndvi_compute", ("nir", "green"), normalized_difference),
    ("ngrdi_compute", ("green", "red"), normalized_difference),
    ("reci_compute", ("nir", "red_edge"), reci),
    ("ndsi_compute", ("green", "swir"), normalized_difference),
    ("ndbi_compute", ("swir", "nir"), normalized_difference),
    ("ndmi_compute", ("nir", "swir"), normalized_difference),
    ("msavi_compute", ("nir", "red"), msavi),
    ("evi2_compute", ("nir", "red"), evi2),
]
BANDS = {name: len(bands) for name, bands, _ in FUNCTIONS}


def make_bands(count, shape=(300, 517), seed=5):
    """Bands of reflectance-like values (some negative) seeded with the cells
    that matter: NaN, zeros, exact cancellations (sums of 0), sums at and just
    below the guard, infinities and huge values."""
    rng = np.random.default_rng(seed)
    bands = [rng.uniform(-0.3, 1.2, shape) for _ in range(count)]
    cells = shape[0] * shape[1]

    def spots(k):
        flat = rng.choice(cells, k, replace=False)
        return np.unravel_index(flat, shape)

    for band in bands:
        band[spots(200)] = np.nan
        band[spots(100)] = 0.0
        band[spots(40)] = np.inf
        band[spots(40)] = -np.inf
        band[spots(40)] = 1e300
    first, second = bands[0], bands[1]
    where = spots(400)
    second[where] = -first[where]  # a + b == 0
    where = spots(200)
    first[where], second[where] = 1e-10, 0.0  # exactly at the guard: used
    where = spots(200)
    first[where], second[where] = 1e-11, 0.0  # below the guard
    where = spots(200)
    first[where], second[where] = -1e-10, 0.0
    where = spots(200)
    first[where], second[where] = 0.5, 0.0  # the MSAVI radicand is exactly 0
    return bands


def assert_same_bits(result, expected):
    assert result.dtype == np.float64 and result.shape == expected.shape
    nan = np.isnan(expected)
    np.testing.assert_array_equal(np.isnan(result), nan)
    np.testing.assert_array_equal(result[~nan].view(np.uint64), expected[~nan].view(np.uint64))


@pytest.mark.parametrize("name, band_names, reference", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_matches_the_formula_bit_for_bit(name, band_names, reference):
    bands = make_bands(len(band_names))
    before = [b.copy() for b in bands]
    with np.errstate(all="ignore"):
        expected = reference(*bands)
    assert_same_bits(getattr(velmora, name)(*bands), expected)
    for band, copy in zip(bands, before):
        np.testing.assert_array_equal(band, copy)
    # Every kind of cell the bands were seeded with is really present.
    assert np.isnan(expected).any() and np.isfinite(expected).any()


@pytest.mark.parametrize(
    "name, params, reference",
    [
        ("savi_compute", {"l_factor": 0.0}, lambda n, r: savi(n, r, 0.0)),
        ("savi_compute", {"l_factor": -0.25}, lambda n, r: savi(n, r, -0.25)),
        ("savi_compute", {"l_factor": np.inf}, lambda n, r: savi(n, r, np.inf)),
        ("evi_compute", {"g": 1.5, "c1": -2.0, "c2": 0.1, "l": 0.25},
         lambda n, r, b: evi(n, r, b, 1.5, -2.0, 0.1, 0.25)),
        ("evi_compute", {"l": -1.0}, lambda n, r, b: evi(n, r, b, l=-1.0)),
    ],
)
def test_parameters_pass_through_unvalidated(name, params, reference):
    bands = make_bands(BANDS[name], seed=8)
    with np.errstate(all="ignore"):
        expected = reference(*bands)
    assert_same_bits(getattr(velmora, name)(*bands, **params), expected)


def one(v):
    return np.array([[v]], dtype=np.float64)


@pytest.mark.parametrize(
    "name, values, expected",
    [
        ("ndvi_compute", (0.5, 0.1), (0.5 - 0.1) / (0.5 + 0.1)),
        ("ndvi_compute", (0.0, 0.0), np.nan),
        ("ndvi_compute", (1e-11, 0.0), np.nan),
        ("ndvi_compute", (1e-10, 0.0), 1.0),  # a sum of exactly the guard is used
        ("ndvi_compute", (-1e-10, 0.0), 1.0),
        ("ndvi_compute", (np.inf, 1.0), np.nan),  # inf / inf
        ("ndvi_compute", (np.inf, -1.0), np.nan),
        ("ndvi_compute", (-0.2, 0.1), (-0.2 - 0.1) / (-0.2 + 0.1)),  # not clamped to [-1, 1]
        ("savi_compute", (0.5, 0.1), 1.5 * (0.4 / 1.1)),
        ("savi_compute", (-0.25, -0.25), np.nan),  # (nir + red) + 0.5 == 0
        ("evi_compute", (0.5, 0.1, 0.05), 1.0 / 1.725),
        ("evi_compute", (6.5, 0.0, 1.0), np.nan),  # a denominator of exactly 0
        ("evi2_compute", (0.5, 0.1), (0.4 * 2.5) / ((0.1 * 2.4 + 0.5) + 1.0)),
        ("msavi_compute", (0.5, 0.1), (2.0 - np.sqrt(0.8)) * 0.5),
        ("msavi_compute", (0.5, 0.0), 1.0),  # a radicand of exactly 0 gives t * 0.5
        ("msavi_compute", (1.0, -1.0), np.nan),  # 9 - 16 < 0
        ("reci_compute", (0.4, 0.2), 1.0),
        ("reci_compute", (0.4, 0.0), np.nan),
        ("reci_compute", (0.4, -1e-10), 0.4 / -1e-10 - 1.0),
        ("reci_compute", (0.4, 9.9e-11), np.nan),
        ("bsi_compute", (0.3, 0.1, 0.2, 0.1), (0.5 - 0.2) / 0.7),
        ("bsi_compute", (5e-11, 0.0, 0.0, 0.0), np.nan),  # a sum below the guard
        ("bsi_compute", (0.2, 0.1, 0.3, 0.1), (0.5 - 0.2) / 0.7),  # swir and red exchanged
        ("bsi_compute", (0.3, 0.2, 0.1, 0.1), ((0.3 + 0.1) - (0.2 + 0.1)) / ((0.3 + 0.1) + (0.2 + 0.1))),
    ],
)
def test_single_cells(name, values, expected):
    result = getattr(velmora, name)(*map(one, values))
    assert result.shape == (1, 1)
    if np.isnan(expected):
        assert np.isnan(result[0, 0])
    else:
        assert result[0, 0] == expected


@pytest.mark.parametrize("name", BANDS)
def test_a_missing_band_value_spoils_its_cell_only(name):
    count = BANDS[name]
    for k in range(count):
        bands = [np.full((3, 4), 0.3 + 0.1 * j) for j in range(count)]
        bands[k][1, 2] = np.nan
        result = getattr(velmora, name)(*bands)
        assert np.isnan(result[1, 2])
        assert np.isfinite(np.delete(result.ravel(), 1 * 4 + 2)).all()


def test_ndmi_and_nbr_agree():
    nir, swir = make_bands(2, seed=11)
    np.testing.assert_array_equal(velmora.ndmi_compute(nir, swir), velmora.nbr_compute(nir, swir))


def test_empty_bands_give_an_empty_index():
    for shape in [(0, 0), (0, 7), (7, 0)]:
        result = velmora.ndvi_compute(np.zeros(shape), np.zeros(shape))
        assert result.shape == shape and result.dtype == np.float64


# --- shape checks and conversion errors ---------------------------------------


def mismatch(expected, got):
    return f"Raster size mismatch: expected {expected}, got {got}"


@pytest.mark.parametrize(
    "name, shapes, message",
    [
        ("ndvi_compute", [(3, 4), (3, 5)], mismatch((3, 4), (3, 5))),
        ("ndvi_compute", [(3, 4), (4, 3)], mismatch((3, 4), (4, 3))),
        ("normalized_diff", [(100, 100), (100, 99)], mismatch((100, 100), (100, 99))),
        ("reci_compute", [(0, 4), (0, 5)], mismatch((0, 4), (0, 5))),
        ("evi_compute", [(3, 4), (3, 4), (2, 4)], mismatch((3, 4), (2, 4))),
        ("evi_compute", [(3, 4), (3, 5), (2, 4)], mismatch((3, 4), (3, 5))),  # the first differing band
        ("evi_compute", [(3, 5), (3, 4), (3, 4)], mismatch((3, 5), (3, 4))),  # against the first band
        # BSI checks red, nir, blue against swir: red's mismatch is reported
        # although nir comes first in the signature.
        ("bsi_compute", [(3, 4), (3, 5), (2, 4), (3, 4)], mismatch((3, 4), (2, 4))),
        ("bsi_compute", [(3, 4), (3, 5), (3, 4), (1, 1)], mismatch((3, 4), (3, 5))),
        ("bsi_compute", [(3, 4), (3, 4), (3, 4), (1, 1)], mismatch((3, 4), (1, 1))),
    ],
)
def test_bands_of_other_shapes_are_refused_in_argument_order(name, shapes, message):
    with pytest.raises(ValueError) as err:
        getattr(velmora, name)(*(np.ones(s) for s in shapes))
    assert str(err.value) == message


@pytest.mark.parametrize("name", BANDS)
def test_the_first_band_of_the_wrong_type_is_named(name):
    params = inspect.signature(getattr(velmora, name)).parameters
    band_names = list(params)[:BANDS[name]]
    for k in range(len(band_names)):
        bands = [np.ones((3, 3)) for _ in band_names]
        bands[k] = np.ones((3, 3), dtype=np.float32)
        # A non-contiguous band earlier in the signature does not matter yet:
        # every type is checked before any array is copied.
        if k > 0:
            bands[0] = np.asfortranarray(np.ones((3, 3)))
        if k + 1 < len(bands):
            bands[k + 1] = [[1.0]]
        with pytest.raises(TypeError) as err:
            getattr(velmora, name)(*bands)
        assert str(err.value).startswith(f"argument '{band_names[k]}': 'ndarray' object cannot be converted to")


@pytest.mark.parametrize("name", ["ndvi_compute", "evi_compute", "bsi_compute"])
def test_non_contiguous_bands_are_refused(name):
    for k in range(BANDS[name]):
        bands = [np.ones((4, 6)) for _ in range(BANDS[name])]
        bands[k] = np.ones((4, 12))[:, ::2]
        with pytest.raises(ValueError, match="^array must be contiguous C-order$"):
            getattr(velmora, name)(*bands)


def test_parameters_convert_like_floats():
    nir, red, blue = make_bands(3, (20, 30))
    expected = velmora.evi_compute(nir, red, blue, 2.0, 6.0, 7.0, 1.0)
    np.testing.assert_array_equal(velmora.evi_compute(nir, red, blue, 2, np.float32(6), c2=7, l=True), expected)
    with pytest.raises(TypeError, match="^argument 'l_factor': must be real number, not str$"):
        velmora.savi_compute(nir, red, "0.5")


# --- signatures and docstrings --------------------------------------------------

SIGNATURES = {
    "ndvi_compute": ("(nir, red)", "Compute NDVI from NIR and Red bands."),
    "ndwi_compute": ("(green, nir)", "Compute NDWI from Green and NIR bands."),
    "savi_compute": ("(nir, red, l_factor=0.5)", "Compute SAVI from NIR and Red bands."),
    "normalized_diff": ("(a, b)", "Compute normalized difference: (A - B) / (A + B)."),
    "mndwi_compute": ("(green, swir)", "Compute MNDWI (Modified NDWI) from Green and SWIR bands."),
    "nbr_compute": ("(nir, swir)", "Compute NBR (Normalized Burn Ratio) from NIR and SWIR bands."),
    "evi_compute": ("(nir, red, blue, g=2.5, c1=6.0, c2=7.5, l=1.0)",
                    "Compute EVI (Enhanced Vegetation Index) from NIR, Red, and Blue bands."),
    "bsi_compute": ("(swir, nir, red, blue)", "Compute BSI (Bare Soil Index) from SWIR, NIR, Red, and Blue bands."),
    "ndre_compute": ("(nir, red_edge)", "Compute NDRE (Normalized Difference Red Edge) from NIR and RedEdge bands."),
    "gndvi_compute": ("(nir, green)", "Compute GNDVI (Green NDVI) from NIR and Green bands."),
    "ngrdi_compute": ("(green, red)", "Compute NGRDI (Normalized Green-Red Difference) from Green and Red bands."),
    "reci_compute": ("(nir, red_edge)", "Compute RECI (Red Edge Chlorophyll Index) from NIR and RedEdge bands."),
    "ndsi_compute": ("(green, swir)", "Compute NDSI (Normalized Difference Snow Index) from Green and SWIR bands."),
    "ndbi_compute": ("(swir, nir)",
                     "Compute NDBI (Normalized Difference Built-up Index) from SWIR and NIR bands."),
    "ndmi_compute": ("(nir, swir)",
                     "Compute NDMI (Normalized Difference Moisture Index) from NIR and SWIR bands."),
    "msavi_compute": ("(nir, red)",
                      "Compute MSAVI (Modified Soil-Adjusted Vegetation Index) from NIR and Red bands."),
    "evi2_compute": ("(nir, red)", "Compute EVI2 (Two-band Enhanced Vegetation Index) from NIR and Red bands."),
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_signature_and_docstring(name):
    fn = getattr(velmora, name)
    signature, doc = SIGNATURES[name]
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == doc
    assert fn.__module__ == "velmora" and name in velmora.__all__


def test_bands_bind_by_keyword():
    swir, nir, red, blue = make_bands(4, (30, 40))
    np.testing.assert_array_equal(velmora.bsi_compute(blue=blue, red=red, nir=nir, swir=swir),
                                  velmora.bsi_compute(swir, nir, red, blue))
    with pytest.raises(TypeError, match=r"^evi_compute\(\) missing 1 required positional argument: 'blue'$"):
        velmora.evi_compute(nir, red, g=2.0)


# --- every instruction set and thread count gives the same bits ------------------

DIGEST = """
    import hashlib, importlib.util, sys
    import numpy as np
    found = importlib.util.spec_from_file_location("velmora", sys.argv[1])
    velmora = importlib.util.module_from_spec(found)
    found.loader.exec_module(velmora)
    sys.modules["velmora"] = velmora
    sys.path.insert(0, sys.argv[2])
    from test_imagery import FUNCTIONS, make_bands
    out = [getattr(velmora, name)(*make_bands(len(bands))) for name, bands, _ in FUNCTIONS]
    out.append(velmora.evi_compute(*make_bands(3), 1.5, -2.0, 0.1, 0.25))
    print(hashlib.sha256(b"".join(o.tobytes() for o in out)).hexdigest())
"""


def in_process_digest():
    out = [getattr(velmora, name)(*make_bands(len(bands))) for name, bands, _ in FUNCTIONS]
    out.append(velmora.evi_compute(*make_bands(3), 1.5, -2.0, 0.1, 0.25))
    return hashlib.sha256(b"".join(o.tobytes() for o in out)).hexdigest()


@pytest.mark.parametrize("env", [{"VELMORA_MAX_ISA": cap} for cap in ISA_CAPS if cap] + [{"OMP_NUM_THREADS": "1"}])
def test_every_instruction_set_and_thread_count_gives_the_same_bits(env):
    # The module file this process imported, loaded afresh in a child whose
    # kernels are capped (or that runs one thread).
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(DIGEST), velmora.__file__,
                          os.path.dirname(__file__)], capture_output=True, text=True, timeout=120,
                         env={**os.environ, **env})
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == in_process_digest()


def test_nodata_bands_and_output_metadata(tmp_path):
    # Bands with nodata values only arise inside the library; the compiled
    # checks cover them under every instruction set.
    run_checks(tmp_path, "imagery_checks.cpp", "imagery/indices.cpp", isa_caps=ISA_CAPS)
