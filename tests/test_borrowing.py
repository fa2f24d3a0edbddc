"""Functions that read the caller's arrays in place: the results are those of a
private copy, whatever the array's memory looks like; a thread writing into the
array meanwhile can change the numbers but never crash the process; and the
array is held only for the length of the call."""
import sys
import threading

import numpy as np
import pytest

import velmora
from conftest import SANITIZED
from test_frame import run_python

OTHER = np.random.default_rng(3).random((2048, 2048)) + 0.5

# Every function that reads its inputs in place, called with the array under
# test as its (first) input; the other bands of the indices are fixed arrays.
IN_PLACE = {
    "slope": lambda a: velmora.slope(a, 3.0),
    "slope percent": lambda a: velmora.slope(a, 3.0, "percent"),
    "aspect_degrees": velmora.aspect_degrees,
    "northness_compute": velmora.northness_compute,
    "eastness_compute": velmora.eastness_compute,
    "hillshade_compute": lambda a: velmora.hillshade_compute(a, 2.0),
    "multidirectional_hillshade": velmora.multidirectional_hillshade,
    "curvature_compute": lambda a: velmora.curvature_compute(a, 2.0, "plan"),
    "advanced_curvature": lambda a: velmora.advanced_curvature(a, 2.0, "kmax"),
    "shape_index_compute": velmora.shape_index_compute,
    "curvedness_compute": velmora.curvedness_compute,
    "surface_area_ratio_compute": velmora.surface_area_ratio_compute,
    "tri_compute": velmora.tri_compute,
    "tpi_compute": velmora.tpi_compute,
    "tpi_compute r=30": lambda a: velmora.tpi_compute(a, 1.0, 30),
    "dev_compute": velmora.dev_compute,
    "dev_compute r=40": lambda a: velmora.dev_compute(a, 1.0, 40),
    "sobel_edge_compute": velmora.sobel_edge_compute,
    "laplacian_compute": velmora.laplacian_compute,
    "log_transform_compute": velmora.log_transform_compute,
    "gaussian_smoothing_compute": lambda a: velmora.gaussian_smoothing_compute(a, 1.0, 2.0),
    "feature_preserving_smoothing_compute": lambda a: velmora.feature_preserving_smoothing_compute(a, 1.0, 1),
    "landform_classification_compute": lambda a: velmora.landform_classification_compute(a, 3.0),
    "accumulation_zones_compute": velmora.accumulation_zones_compute,
    "uncertainty_slope": lambda a: velmora.uncertainty_slope(a, 2.0, 0.5),
    "contour_lines_compute": lambda a: velmora.contour_lines_compute(a, 1.0, 5.0),
    **{name: (lambda fn: lambda a: fn(a, OTHER[:a.shape[0], :a.shape[1]].copy()))(getattr(velmora, name))
       for name in ["ndvi_compute", "ndwi_compute", "mndwi_compute", "ndbi_compute", "ndmi_compute", "nbr_compute",
                    "ndre_compute", "ndsi_compute", "gndvi_compute", "ngrdi_compute", "normalized_diff", "savi_compute",
                    "evi2_compute", "msavi_compute", "reci_compute"]},
    "evi_compute": lambda a: velmora.evi_compute(a, OTHER[:a.shape[0], :a.shape[1]].copy(), a),
    "bsi_compute": lambda a: velmora.bsi_compute(OTHER[:a.shape[0], :a.shape[1]].copy(), a, a, a),
}


def terrain(shape, seed=0):
    rng = np.random.default_rng(seed)
    dem = rng.normal(0, 10, shape).cumsum(axis=0) + rng.normal(0, 3, shape).cumsum(axis=1) + 500.0
    dem[rng.random(shape) < 0.002] = np.nan
    return dem


@pytest.mark.parametrize("name", IN_PLACE)
def test_results_equal_a_private_copy_for_every_memory_layout(name):
    fn = IN_PLACE[name]
    dem = terrain((300, 517))
    expected = fn(dem.copy())
    read_only = dem.copy()
    read_only.flags.writeable = False
    larger = np.empty((306, 517))
    larger[4:304] = dem
    offset_view = larger[4:304]  # C-contiguous, starting inside a larger buffer
    raw = bytearray(dem.nbytes + 1)
    unaligned = np.frombuffer(raw, dtype=np.float64, count=dem.size, offset=1).reshape(dem.shape)
    unaligned[...] = dem  # read through a copy: float64 loads need their alignment
    assert offset_view.flags.c_contiguous and not unaligned.flags.aligned
    for array in (dem, read_only, offset_view, unaligned):
        np.testing.assert_array_equal(fn(array), expected)
    np.testing.assert_array_equal(dem, larger[4:304])  # inputs are never written


def test_non_contiguous_arrays_are_refused_as_before():
    with pytest.raises(ValueError, match="^array must be contiguous C-order$"):
        velmora.slope(terrain((50, 60))[:, ::2])
    with pytest.raises(ValueError, match="^array must be contiguous C-order$"):
        velmora.ndvi_compute(OTHER[:50, :60].copy(), np.asfortranarray(OTHER[:50, :60]))


@pytest.mark.parametrize("name", IN_PLACE)
def test_a_thread_writing_into_the_input_cannot_crash_a_call(name):
    fn = IN_PLACE[name]
    dem = terrain((2048, 2048), seed=1)
    stop = threading.Event()

    def scribble():
        rng = np.random.default_rng(2)
        while not stop.is_set():
            r = int(rng.integers(0, 2000))
            dem[r:r + 48] = rng.normal(0.0, 1e3, (48, 2048))
            dem[rng.integers(0, 2048, 500), rng.integers(0, 2048, 500)] = np.nan
            dem[r, :7] = [np.inf, -np.inf, 0.0, -0.0, 1e308, -1e308, 5e-324]

    writer = threading.Thread(target=scribble)
    writer.start()
    try:
        for _ in range(2):
            out = fn(dem)
            assert out.shape == dem.shape and out.dtype == np.float64
    finally:
        stop.set()
        writer.join()


def test_the_input_is_held_only_for_the_length_of_the_call():
    dem = terrain((64, 80))
    held = sys.getrefcount(dem)
    for name in ["slope", "ndvi_compute", "gaussian_smoothing_compute", "dev_compute r=40"]:
        IN_PLACE[name](dem)
        assert sys.getrefcount(dem) == held, name
    # an error found by the algorithm, after the bands were taken
    with pytest.raises(ValueError, match="^Raster size mismatch"):
        velmora.ndvi_compute(dem, OTHER[:10, :10].copy())
    # and one found while converting a later argument
    with pytest.raises(TypeError):
        velmora.hillshade_compute(dem, 1.0, "north")
    assert sys.getrefcount(dem) == held


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime reserves terabytes of address space")
def test_memory_exhausted_while_reading_in_place_releases_the_input():
    code = """
        import resource, sys, numpy as np, velmora
        dem = np.random.default_rng(0).random((3000, 3000))
        small = np.ascontiguousarray(dem[:700, :700])
        expected = velmora.slope(small)  # also starts the worker threads
        held = sys.getrefcount(dem)
        with open("/proc/self/status") as status:
            used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (used + (20 << 20), hard))
        try:
            velmora.slope(dem)
            print("no error")
        except MemoryError:
            print("MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print(sys.getrefcount(dem) == held, np.array_equal(velmora.slope(small), expected, equal_nan=True))
    """
    assert run_python(code).split() == ["MemoryError", "True", "True"]
