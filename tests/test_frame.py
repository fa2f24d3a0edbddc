"""The module frame: registration, argument binding and conversion, array
ownership, threading."""
import inspect
import os
import subprocess
import sys
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import velmora
from conftest import SANITIZED, SLOWDOWN

DEM = np.arange(25.0).reshape(5, 5)


def raises(exc, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    return info.value


def test_module_identity():
    assert velmora.__doc__.startswith("Velmora: High-performance geospatial analysis from Python.\n\nUsage:\n")
    assert velmora.__doc__.endswith('    hs  = velmora.hillshade_compute(dem, cell_size=30.0)')
    assert velmora.__all__[0] == "slope"
    assert len(velmora.__all__) == len(set(velmora.__all__))
    for name in velmora.__all__:
        fn = getattr(velmora, name)
        assert fn.__name__ == name and fn.__module__ == "velmora"
        assert fn.__self__ is velmora
    public = {n for n in vars(velmora) if not n.startswith("__")}
    assert public == set(velmora.__all__)


# The module's fixed order of functions; those not built yet are simply absent.
REGISTRATION_ORDER = """
slope aspect_degrees hillshade_compute multidirectional_hillshade curvature_compute tpi_compute tri_compute
geomorphons_compute northness_compute eastness_compute dev_compute shape_index_compute curvedness_compute
sky_view_factor_compute uncertainty_slope viewshed_compute openness_positive openness_negative mrvbf_compute
vrm_compute advanced_curvature fill_depressions priority_flood_fill flow_direction_d8 flow_direction_dinf
flow_accumulation_d8 twi_compute hand_compute breach_fill flow_accumulation_mfd_compute stream_network_compute
ndvi_compute ndwi_compute savi_compute normalized_diff mndwi_compute nbr_compute evi_compute bsi_compute
ndre_compute gndvi_compute ngrdi_compute reci_compute ndsi_compute ndbi_compute ndmi_compute msavi_compute
evi2_compute morph_erode morph_dilate morph_opening morph_closing morph_gradient morph_top_hat morph_black_hat
focal_mean focal_std focal_range focal_min focal_max focal_sum focal_median solar_radiation_compute
surface_area_ratio_compute valley_depth_compute convergence_index_compute landform_classification_compute
wind_exposure_compute contour_lines_compute cost_distance_compute feature_preserving_smoothing_compute
gaussian_smoothing_compute log_transform_compute accumulation_zones_compute viewshed_xdraw_compute
horizon_angle_map_compute watershed_compute flow_accumulation_tfga_compute flow_accumulation_adaptive_mfd
priority_flood_flat_compute strahler_order_compute flow_path_length_compute kmeans_compute isodata_compute
idw_interpolation nearest_neighbor_interpolation natural_neighbor_interpolation label_patches_compute
shannon_diversity_compute simpson_diversity_compute patch_density_compute landscape_metrics_compute
sobel_edge_compute laplacian_compute haralick_glcm_compute extract_at_points predict_raster
""".split()


def test_functions_are_registered_in_the_fixed_order():
    assert len(REGISTRATION_ORDER) == 97
    built = set(velmora.__all__)
    assert built <= set(REGISTRATION_ORDER)
    assert velmora.__all__ == [name for name in REGISTRATION_ORDER if name in built]


def test_text_signature_comes_from_the_docstring():
    assert str(inspect.signature(velmora.slope)) == "(dem, cell_size=1.0, units='degrees')"
    assert velmora.slope.__doc__.startswith("Compute slope from a DEM.\n\nArgs:\n")


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((DEM, 1.0, "degrees", 4), {}, "slope() takes from 1 to 3 positional arguments but 4 were given"),
        ((DEM,), {"height": 1}, "slope() got an unexpected keyword argument 'height'"),
        ((DEM,), {"dem": DEM}, "slope() got multiple values for argument 'dem'"),
        ((DEM, 2.0), {"cell_size": 1.0}, "slope() got multiple values for argument 'cell_size'"),
        ((), {}, "slope() missing 1 required positional argument: 'dem'"),
        ((), {"units": "pct"}, "slope() missing 1 required positional argument: 'dem'"),
    ],
)
def test_binding_errors_use_the_interpreter_wording(args, kwargs, message):
    err = raises(TypeError, velmora.slope, *args, **kwargs)
    assert str(err) == message


def test_keywords_and_positions_bind_alike():
    expected = velmora.slope(DEM, 2.0, "percent")
    np.testing.assert_array_equal(velmora.slope(units="percent", cell_size=2.0, dem=DEM), expected)
    np.testing.assert_array_equal(velmora.slope(DEM, units="percent", cell_size=2), expected)


@pytest.mark.parametrize(
    "dem, type_name",
    [
        ([[1.0, 2.0], [3.0, 4.0]], "list"),
        (DEM.astype(np.float32), "ndarray"),
        (DEM.reshape(1, 5, 5), "ndarray"),
        (DEM.ravel(), "ndarray"),
        (DEM.astype(">f8"), "ndarray"),
        (None, "NoneType"),
    ],
)
def test_dem_of_wrong_type_names_argument_and_type(dem, type_name):
    err = raises(TypeError, velmora.slope, dem)
    assert str(err).startswith(f"argument 'dem': '{type_name}' object cannot be converted to '")
    assert isinstance(err.__cause__, TypeError)
    assert str(err) == f"argument 'dem': {err.__cause__}"


@pytest.mark.parametrize(
    "dem", [np.asfortranarray(np.ones((4, 3))), np.ones((4, 6))[:, ::2], np.ones((4, 4))[::-1]]
)
def test_non_c_contiguous_arrays_are_refused(dem):
    err = raises(ValueError, velmora.slope, dem)
    assert str(err) == "array must be contiguous C-order"


def test_array_subclass_is_accepted():
    class Sub(np.ndarray):
        pass

    np.testing.assert_array_equal(velmora.slope(DEM.view(Sub)), velmora.slope(DEM))


def test_float_conversion():
    np.testing.assert_array_equal(velmora.slope(DEM, 30), velmora.slope(DEM, 30.0))
    np.testing.assert_array_equal(velmora.slope(DEM, np.float32(30)), velmora.slope(DEM, 30.0))
    np.testing.assert_array_equal(velmora.slope(DEM, True), velmora.slope(DEM, 1.0))
    err = raises(TypeError, velmora.slope, DEM, "30")
    assert str(err) == "argument 'cell_size': must be real number, not str"
    assert isinstance(err.__cause__, TypeError)


def test_conversion_stops_at_first_failing_argument():
    err = raises(TypeError, velmora.slope, [[1.0]], "30", 5)
    assert str(err).startswith("argument 'dem':")
    # Type errors come before the contiguity check of the array copy.
    err = raises(TypeError, velmora.slope, np.asfortranarray(np.ones((3, 3))), "30")
    assert str(err).startswith("argument 'cell_size':")


def test_string_conversion():
    err = raises(TypeError, velmora.slope, DEM, 1.0, b"percent")
    assert str(err) == "argument 'units': 'bytes' object cannot be converted to 'str'"
    assert isinstance(err.__cause__, TypeError)


def test_inputs_untouched_and_outputs_fresh(rng):
    dem = rng.random((40, 30))
    before = dem.copy()
    out = velmora.slope(dem)
    np.testing.assert_array_equal(dem, before)
    assert out.dtype == np.float64 and out.shape == dem.shape
    assert out.flags.c_contiguous and out.flags.writeable
    assert not np.shares_memory(out, dem)
    out[:] = 0.0  # the caller may write to it
    assert velmora.slope(dem)[5, 5] != 0.0


def test_output_memory_outlives_the_call(rng):
    views = [velmora.slope(rng.random((64, 64)))[10:20] for _ in range(20)]
    import gc

    gc.collect()
    assert all(np.isfinite(v[:, 1:-1]).all() for v in views)


def run_python(code, env_extra=None, timeout=60):
    timeout *= SLOWDOWN
    env = dict(os.environ, **(env_extra or {}))
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            env=env, timeout=timeout)
    assert result.returncode == 0, result.stderr
    return result.stdout


# Every function on a grid large enough to split into several parallel
# pieces and to fill the widest vector kernels, hashed.
DIGEST_OF_ALL_FUNCTIONS = """
    import hashlib, numpy as np, velmora
    rng = np.random.default_rng(7)
    dem = rng.normal(0, 10, (700, 1031)).cumsum(axis=0) + rng.normal(0, 3, (700, 1031)).cumsum(axis=1)
    dem[rng.random(dem.shape) < 0.003] = np.nan
    out = [velmora.slope(dem, 3.0), velmora.slope(dem, 3.0, "percent"), velmora.aspect_degrees(dem),
           velmora.northness_compute(dem), velmora.eastness_compute(dem),
           velmora.hillshade_compute(dem, 3.0), velmora.multidirectional_hillshade(dem, 3.0),
           velmora.tpi_compute(dem), velmora.tri_compute(dem), velmora.dev_compute(dem),
           velmora.tpi_compute(dem, radius=40), velmora.dev_compute(dem + 3000.0, radius=25),
           velmora.vrm_compute(dem, 1.0, 2), velmora.vrm_compute(dem, 1.0, 9),
           velmora.curvature_compute(dem, 2.0, "profile"),
           velmora.advanced_curvature(dem, 2.0, "ring_kr"), velmora.shape_index_compute(dem),
           velmora.curvedness_compute(dem), velmora.surface_area_ratio_compute(dem, 2.0),
           velmora.convergence_index_compute(dem, radius=2)]
    codes = velmora.flow_direction_d8(velmora.fill_depressions(dem, 3.0))
    out += [velmora.fill_depressions(dem), velmora.priority_flood_fill(dem), velmora.breach_fill(dem), codes,
            velmora.flow_accumulation_d8(codes), velmora.twi_compute(dem), velmora.hand_compute(dem, 1.0, 50.0),
            velmora.flow_path_length_compute(codes), velmora.watershed_compute(codes),
            velmora.ndvi_compute(dem, dem[::-1].copy()), velmora.evi_compute(dem, dem[:, ::-1].copy(), dem),
            velmora.focal_mean(dem, 3), velmora.focal_std(dem, 2), velmora.focal_median(dem, 2, True),
            velmora.morph_opening(dem, 4), velmora.morph_gradient(dem, 1), velmora.sobel_edge_compute(dem),
            velmora.laplacian_compute(dem), velmora.solar_radiation_compute(dem, 3.0, 51.5, 100),
            *velmora.mrvbf_compute(dem, 5.0),
            velmora.viewshed_compute(dem, 3.0, 350, 500, 5.0), velmora.viewshed_compute(dem, 3.0, 20, 30, 1.0, 0.0, 600),
            velmora.viewshed_xdraw_compute(dem, 3.0, 350, 500, 5.0), velmora.geomorphons_compute(dem, 3.0, 1.0, 8),
            velmora.sky_view_factor_compute(dem, 2.0),
            velmora.openness_positive(dem, 1.0, 8, 4), velmora.openness_negative(dem, 1.0, 5, 3),
            velmora.wind_exposure_compute(dem, 3.0, 6, 5), velmora.horizon_angle_map_compute(dem, 1.0, 200.0, 15),
            velmora.gaussian_smoothing_compute(dem, 1.0, 2.5), velmora.feature_preserving_smoothing_compute(dem, 3.0, 1),
            velmora.landform_classification_compute(dem, 3.0), velmora.accumulation_zones_compute(dem, 3.0),
            velmora.uncertainty_slope(dem, 3.0, 0.5), velmora.log_transform_compute(dem),
            velmora.contour_lines_compute(dem, 1.0, 5.0)]
    classes = np.floor(dem / 40.0)
    xy, values = rng.uniform(0, 1031, (300, 2)), rng.normal(0, 1, (300, 1))
    out += [velmora.kmeans_compute(dem), velmora.kmeans_compute(dem, 30), velmora.isodata_compute(dem),
            velmora.label_patches_compute(classes)[0], velmora.shannon_diversity_compute(classes, 4),
            velmora.simpson_diversity_compute(np.floor(dem / 400.0), 5), velmora.patch_density_compute(classes, 2),
            velmora.idw_interpolation(xy, values, 40, 1031, 1.0), velmora.idw_interpolation(xy, values, 20, 1031, 1.0, 1.5),
            velmora.nearest_neighbor_interpolation(xy, values, 700, 1031),
            velmora.natural_neighbor_interpolation(xy, values, 90, 1031, 1.0)]
    print(hashlib.sha256(b"".join(o.tobytes() for o in out)).hexdigest())
"""


@pytest.fixture(scope="module")
def default_digest():
    return run_python(DIGEST_OF_ALL_FUNCTIONS, {"VELMORA_MAX_ISA": ""})


@pytest.mark.parametrize(
    "env",
    [{"OMP_NUM_THREADS": "1"}, {"OMP_NUM_THREADS": "3"}, {"VELMORA_MAX_ISA": "avx2"},
     {"VELMORA_MAX_ISA": "baseline"}],
)
def test_results_do_not_depend_on_threads_or_instruction_set(default_digest, env):
    # The tests compare the widest kernels with independent references; the
    # narrower instruction-set variants and other thread counts must give the
    # same bits.
    assert run_python(DIGEST_OF_ALL_FUNCTIONS, env) == default_digest


def test_forked_child_can_compute_after_the_parent_did():
    code = """
        import os, numpy as np, velmora
        dem = np.random.default_rng(1).random((2000, 500))
        expected = velmora.slope(dem)
        pid = os.fork()
        if pid == 0:
            same = np.array_equal(velmora.slope(dem), expected, equal_nan=True)
            os._exit(0 if same else 3)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
    """
    assert run_python(code, timeout=60).strip() == "0"


def test_other_python_threads_run_while_a_call_computes():
    # A second thread stamps the time as it runs; with the interpreter lock
    # held through the call it could not run at all while the call computes.
    dem = np.random.default_rng(3).random((1200, 1200)) * 100
    stamps, stop = [], threading.Event()

    def spin():
        while not stop.is_set():
            stamps.append(time.perf_counter())
            for _ in range(200):
                pass

    thread = threading.Thread(target=spin)
    thread.start()
    try:
        time.sleep(0.02)
        start = time.perf_counter()
        velmora.convergence_index_compute(dem, radius=5)
        end = time.perf_counter()
    finally:
        stop.set()
        thread.join()
    margin = (end - start) * 0.2
    assert end - start > 0.05
    assert sum(start + margin < t < end - margin for t in stamps) > 20


def test_concurrent_calls_give_the_serial_results(rng):
    dem = rng.normal(0, 20, (300, 517)).cumsum(axis=0)
    dem[rng.random(dem.shape) < 0.01] = np.nan
    calls = [
        lambda: velmora.slope(dem, 3.0),
        lambda: velmora.hillshade_compute(dem, 3.0, 100.0, 30.0),
        lambda: velmora.multidirectional_hillshade(dem),
        lambda: velmora.tpi_compute(dem, radius=3),
        lambda: velmora.tpi_compute(dem, radius=40),
        lambda: velmora.dev_compute(dem),
        lambda: velmora.dev_compute(dem, radius=35),
        lambda: velmora.vrm_compute(dem, radius=2),
        lambda: velmora.advanced_curvature(dem, 2.0, "ring_kr"),
        lambda: velmora.convergence_index_compute(dem, radius=2),
    ]
    expected = [call() for call in calls]
    with ThreadPoolExecutor(max_workers=4) as pool:
        futures = [(i, pool.submit(call)) for _ in range(3) for i, call in enumerate(calls)]
        for i, future in futures:
            np.testing.assert_array_equal(future.result(), expected[i])


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime reserves terabytes of address space")
def test_memory_exhausted_while_computing_raises_memory_error_and_the_module_recovers():
    # The address-space limit leaves room for the copy of the input, made
    # before the lock is released, but not for the grids the computation needs.
    code = """
        import resource, numpy as np, velmora
        dem = np.random.default_rng(0).random((3000, 3000))
        small = np.ascontiguousarray(dem[:700, :700])
        expected = velmora.vrm_compute(small)  # also starts the worker threads
        with open("/proc/self/status") as status:
            used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (used + dem.nbytes + (40 << 20), hard))
        try:
            velmora.vrm_compute(dem)
            print("no error")
        except MemoryError:
            print("MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print(np.array_equal(velmora.vrm_compute(small), expected, equal_nan=True))
    """
    assert run_python(code).split() == ["MemoryError", "True"]


def test_second_interpreter_cannot_import():
    code = """
        import velmora
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            print("skip")
            raise SystemExit(0)
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import velmora")
        except Exception as e:
            print(type(e).__name__, "ImportError" in str(e))
    """
    out = run_python(code).strip()
    if out == "skip":
        pytest.skip("no sub-interpreter support in this Python")
    assert out.endswith("True")
