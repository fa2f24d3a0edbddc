"""The companion package velmora_geo: its function table, input conversion,
GeoTIFF files, DataArrays and chunk-by-chunk dask evaluation."""
import inspect
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

import velmora
import velmora_geo as vg
from velmora_geo import convert, georef
from velmora_geo.functions import FUNCTIONS, FUNCTIONS_LIST, LOCAL

from conftest import ROOT

sys.path.insert(0, str(ROOT / "examples"))
import sample_data  # noqa: E402


def terrain(rows=61, cols=83, seed=1):
    """Rough hills with a few holes: every local function has work near them."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:cols]
    dem = np.sin(x / 7.0) * 30 + np.cos(y / 5.0) * 20 + rng.random((rows, cols)) * 3 + 100
    dem[rows // 3, cols // 3] = np.nan
    dem[5:8, cols - 23:cols - 21] = np.nan
    return dem


def grids_for(fn, dem):
    """One input per grid parameter: distinct bands for the indices."""
    out = []
    for i, p in enumerate(fn.rasters):
        if p.kind == "raster":
            out.append(dem + 7.0 * i if fn.family == "indices" else dem)
        else:
            out.append(velmora.flow_direction_d8(np.nan_to_num(dem)) if p.kind == "codes"
                       else (np.nan_to_num(dem) > 110).astype(np.uint8))
    return out


# --- the table ---------------------------------------------------------------

def test_table_lists_every_function_with_its_signature():
    assert list(FUNCTIONS) == velmora.__all__
    for fn in FUNCTIONS_LIST:
        assert fn.signature() == getattr(velmora, fn.name).__text_signature__, fn.name
        assert fn.doc and fn.outputs


def test_table_outputs_match_what_the_module_returns():
    dem = terrain(24, 30)
    rng = np.random.default_rng(3)
    special = {
        "idw_interpolation": lambda f: f(rng.random((8, 2)) * 5, rng.random((8, 1)), 6, 7),
        "nearest_neighbor_interpolation": lambda f: f(rng.random((8, 2)) * 5, rng.random((8, 1)), 6, 7),
        "natural_neighbor_interpolation": lambda f: f(rng.random((8, 2)) * 5, rng.random((8, 1)), 6, 7),
        "extract_at_points": lambda f: f([dem], np.array([[1.5]]), np.array([[2.5]])),
        "predict_raster": lambda f: f([dem], lambda x: x[:, 0]),
    }
    kinds = {np.dtype(np.float64): "f64", np.dtype(np.uint8): "u8", float: "float", int: "int"}
    for fn in FUNCTIONS_LIST:
        f = getattr(velmora, fn.name)
        if fn.name in special:
            result = special[fn.name](f)
        else:
            args = grids_for(fn, dem)
            if fn.family == "landscape":
                args = [np.round(np.nan_to_num(dem) / 20)]
            result = f(*args)
        results = result if fn.tuple_result else (result,)
        assert len(results) == len(fn.outputs), fn.name
        for r, o in zip(results, fn.outputs):
            assert kinds[getattr(r, "dtype", type(r))] == o.kind, (fn.name, o.name)


def test_table_imports_without_numpy_or_the_geospatial_stack():
    blocked = "numpy rasterio xarray rioxarray dask distributed velmora".split()
    code = ("import sys\n"
            f"for m in {blocked!r}: sys.modules[m] = None\n"
            "from velmora_geo.functions import FUNCTIONS, LOCAL\n"
            "assert len(FUNCTIONS) == 97 and FUNCTIONS['slope'].halo_for() == 1\n")
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.mark.parametrize("name, args, halo", [
    ("tpi_compute", {}, 3), ("vrm_compute", {"radius": 4}, 5), ("morph_opening", {"radius": 2}, 4),
    ("gaussian_smoothing_compute", {"sigma": 0.2}, 1), ("gaussian_smoothing_compute", {"sigma": 2.5}, 8),
    ("gaussian_smoothing_compute", {"sigma": float("nan")}, 1),
    ("gaussian_smoothing_compute", {"sigma": 1e300}, 2**64 - 1),
    ("feature_preserving_smoothing_compute", {"iterations": 4}, 12), ("ndvi_compute", {}, 0),
    ("fill_depressions", {}, None),
])
def test_halo_for_arguments(name, args, halo):
    assert FUNCTIONS[name].halo_for(**args) == halo


# --- what users hand over --------------------------------------------------------

def test_rasters_of_any_dtype_with_nodata_and_masks_become_float64_with_nan():
    dem16 = np.array([[100, -9999, 120], [130, 140, 150], [-9999, 170, 180]], dtype=np.int16)
    want = np.where(dem16 == -9999, np.nan, dem16.astype(np.float64))
    np.testing.assert_array_equal(convert.as_raster(dem16, nodata=-9999), want)
    f32 = np.array([[1.5, -3.4028235e38], [2.5, 3.5]], dtype=np.float32)
    got = convert.as_raster(f32, nodata=np.float32(-3.4028235e38))
    assert np.isnan(got[0, 1]) and got[1, 1] == 3.5 and got.dtype == np.float64 and got.flags.c_contiguous
    masked = np.ma.masked_array([[1.0, 2.0], [3.0, 4.0]], mask=[[0, 1], [0, 0]])
    np.testing.assert_array_equal(convert.as_raster(masked), [[1.0, np.nan], [3.0, 4.0]])
    # A nodata value no cell of the dtype can hold changes nothing; the caller's array is never written.
    u8 = np.array([[0, 255]], dtype=np.uint8)
    np.testing.assert_array_equal(convert.as_raster(u8, nodata=-9999), [[0.0, 255.0]])
    src = np.array([[1.0, -9999.0]])
    convert.as_raster(src, nodata=-9999)
    assert src[0, 1] == -9999.0
    fortran = np.asfortranarray(np.arange(6.0).reshape(2, 3))
    assert convert.as_raster(fortran).flags.c_contiguous


def test_codes_and_masks_accept_bool_and_whole_numbers_and_refuse_the_rest():
    np.testing.assert_array_equal(convert.as_codes(np.array([[True, False]])), [[1, 0]])
    np.testing.assert_array_equal(convert.as_codes(np.array([[1.0, np.nan, 8.0]])), [[1, 0, 8]])
    np.testing.assert_array_equal(convert.as_codes(np.array([[3, -1]], np.int16), nodata=-1), [[3, 0]])
    with pytest.raises(ValueError, match="0..255"):
        convert.as_codes(np.array([[1, 256]]))
    with pytest.raises(ValueError, match="whole numbers"):
        convert.as_codes(np.array([[1.5]]))
    with pytest.raises(ValueError, match="2-D"):
        convert.as_raster(np.zeros((2, 2, 2)))
    with pytest.raises(TypeError, match="complex"):
        convert.as_raster(np.zeros((2, 2), complex))


def test_wrappers_convert_once_and_call_the_module():
    dem = terrain()
    dem16 = np.where(np.isnan(dem), -9999, np.round(dem)).astype(np.int16)
    expect = velmora.slope(np.where(dem16 == -9999, np.nan, dem16.astype(np.float64)), 30.0, "percent")
    np.testing.assert_array_equal(vg.slope(dem16, 30.0, units="percent", nodata=-9999), expect)
    mask = np.nan_to_num(dem) > 110
    fdir = velmora.flow_direction_d8(np.nan_to_num(dem))
    np.testing.assert_array_equal(vg.strahler_order_compute(fdir, mask),
                                  velmora.strahler_order_compute(fdir, mask.astype(np.uint8)))
    xy, values = np.array([[1, 2], [3, 1], [2, 4]], np.int32), np.array([[5], [6], [7]], np.int16)
    np.testing.assert_array_equal(vg.nearest_neighbor_interpolation(xy, values, 4, 5),
                                  velmora.nearest_neighbor_interpolation(xy.astype(float), values.astype(float), 4, 5))
    with pytest.raises(TypeError, match="unexpected keyword argument 'unit'"):
        vg.slope(dem, unit="percent")
    with pytest.raises(TypeError, match="missing required argument 'red'"):
        vg.ndvi_compute(dem)


# --- georeferencing -------------------------------------------------------------------

@pytest.mark.parametrize("transform, match", [
    ((30.0, 0.5, 0.0, 0.0, -30.0, 0.0), "rotated"),
    ((30.0, 0.0, 0.0, 0.0, -25.0, 0.0), r"not square \(30.0 x 25.0\)"),
    ((0.0, 0.0, 0.0, 0.0, -25.0, 0.0), "no grid"),
])
def test_grids_one_cell_size_cannot_describe_are_refused(transform, match):
    with pytest.raises(georef.GeoreferenceError, match="dem.tif: .*" + match):
        georef.cell_size(transform, "dem.tif")
    assert georef.cell_size((30.0, 0.0, 5.0, 0.0, -30.0000000001, 9.0), "x") == 30.0


def test_utm_zone():
    assert georef.utm_epsg(-84.25, 36.6) == 32616
    assert georef.utm_epsg(15.0, -33.0) == 32733
    assert georef.utm_epsg(180.0, 10.0) == 32601


rasterio = pytest.importorskip("rasterio")
from rasterio.transform import Affine, from_origin  # noqa: E402

from velmora_geo import geotiff  # noqa: E402


def write_tif(path, data, crs="EPSG:32633", transform=None, nodata=None, count=None):
    data = np.asarray(data)
    bands = data if data.ndim == 3 else data[None]
    with rasterio.open(path, "w", driver="GTiff", width=bands.shape[2], height=bands.shape[1],
                       count=bands.shape[0], dtype=bands.dtype, crs=crs,
                       transform=transform or from_origin(500000, 4000000, 30, 30), nodata=nodata) as f:
        f.write(bands)
    return path


def test_geotiff_round_trip_keeps_values_nodata_crs_and_transform(tmp_path):
    dem = terrain()
    dem16 = np.where(np.isnan(dem), -9999, np.round(dem)).astype(np.int16)
    t = from_origin(612345.0, 4123456.0, 30.0, 30.0)
    src = write_tif(tmp_path / "dem.tif", dem16, transform=t, nodata=-9999)
    grid = geotiff.read_geotiff(src)
    assert grid.data.dtype == np.float64 and grid.cell_size() == 30.0 and grid.nodata == -9999
    np.testing.assert_array_equal(grid.data, np.where(dem16 == -9999, np.nan, dem16))
    slope = velmora.slope(grid.data, grid.cell_size())
    geotiff.write_geotiff(tmp_path / "slope.tif", [slope], grid)
    fdir = velmora.flow_direction_d8(np.nan_to_num(grid.data))
    geotiff.write_geotiff(tmp_path / "fdir.tif", [fdir], grid)
    with rasterio.open(tmp_path / "slope.tif") as f:
        assert f.crs == rasterio.crs.CRS.from_epsg(32633) and f.transform == t
        assert f.dtypes == ("float64",) and np.isnan(f.nodata) and f.compression.value == "DEFLATE"
        np.testing.assert_array_equal(f.read(1), slope)
    with rasterio.open(tmp_path / "fdir.tif") as f:
        assert f.dtypes == ("uint8",) and f.nodata == 0
        np.testing.assert_array_equal(f.read(1), fdir)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dem.tif", "fdir.tif", "slope.tif"]


@pytest.mark.parametrize("dtype, nodata, given", [
    ("uint8", 255, None), ("int16", -32768, None), ("uint32", 4294967295, None), ("int64", -9999, None),
    ("float32", -3.4028234663852886e38, None), ("float32", None, -3.4028235e38), ("float64", -9999.0, None),
])
def test_reading_any_band_type_marks_its_nodata_cells(tmp_path, dtype, nodata, given):
    info = np.iinfo(dtype) if np.dtype(dtype).kind in "iu" else np.finfo(dtype)
    cells = np.array([[1, 2, 3], [4, 5, 6]], dtype=dtype)
    cells[0, 1] = np.array(nodata if nodata is not None else given).astype(dtype)
    cells[1, 2] = info.max if nodata != info.max else 7
    write_tif(tmp_path / "b.tif", cells, nodata=nodata)
    got = geotiff.read_geotiff(tmp_path / "b.tif", nodata=given).data
    expect = cells.astype(np.float64)
    expect[0, 1] = np.nan
    np.testing.assert_array_equal(got, expect)


def test_a_failed_write_leaves_no_file(tmp_path):
    grid = {"width": 4, "height": 3, "crs": None, "transform": from_origin(0, 3, 1, 1)}
    with pytest.raises(ValueError, match="does not fit"):
        geotiff.write_geotiff(tmp_path / "out.tif", [np.zeros((3, 4)), np.zeros((2, 2))], grid)
    # A failure once the file is open: the second band cannot become float64.
    with pytest.raises(ValueError, match="could not convert"):
        geotiff.write_geotiff(tmp_path / "out.tif", [np.zeros((3, 4)), np.full((3, 4), "x")], grid)
    assert list(tmp_path.iterdir()) == []


def test_geographic_dem_is_refused_unless_reprojected_to_utm(tmp_path):
    path = sample_data.write_jacksboro_geotiff(tmp_path / "jacksboro.tif")
    grid = geotiff.read_geotiff(path)
    with pytest.raises(georef.GeoreferenceError, match="geographic.*neither metres nor square.*utm=True"):
        georef.refuse_geographic(grid.crs, str(path), "slope")
    utm = geotiff.utm_grid(grid.profile)
    assert utm.profile["crs"].to_epsg() == 32616
    assert abs(utm.profile["transform"].a) == abs(utm.profile["transform"].e)
    assert 70 < abs(utm.profile["transform"].a) < 95
    metric = geotiff.reproject(grid.data, grid.profile, utm.profile, "bilinear")
    slope = velmora.slope(metric, abs(utm.profile["transform"].a))
    back = geotiff.reproject(slope, utm.profile, grid.profile, "bilinear")
    assert back.shape == grid.data.shape
    # The same terrain on square metric cells by plain interpolation: the slopes agree.
    square, cell = sample_data.jacksboro_square()
    reference = velmora.slope(square, cell)
    assert abs(np.nanmedian(back) - np.nanmedian(reference)) < 1.0  # degrees as cells would give 89
    assert 5 < np.nanmedian(back) < 30


# --- xarray -------------------------------------------------------------------------------

xr = pytest.importorskip("xarray")
rioxarray = pytest.importorskip("rioxarray")


def test_dataarrays_keep_coords_crs_and_attrs_and_take_the_cell_size(tmp_path):
    dem = terrain()
    src = write_tif(tmp_path / "dem.tif", np.nan_to_num(dem, nan=-9999).astype(np.float32), nodata=-9999,
                    transform=from_origin(500000, 4000000, 25, 25))
    da = rioxarray.open_rasterio(src).sel(band=1)
    da.attrs["long_name"] = "elevation"
    out = vg.slope(da, units="percent")
    expect = velmora.slope(np.where(np.isnan(dem), np.nan, dem.astype(np.float32).astype(np.float64)), 25.0,
                           "percent")
    np.testing.assert_array_equal(out.values, expect)
    assert out.name == "slope" and out.dims == da.dims and out.rio.crs == da.rio.crs
    assert out.rio.transform() == da.rio.transform() and out.attrs["long_name"] == "elevation"
    assert np.isnan(out.rio.nodata)
    xr.testing.assert_equal(out.coords.to_dataset(), da.coords.to_dataset())
    # The accessor is the same call; uint8 codes come back with nodata 0.
    xr.testing.assert_identical(da.velmora.slope(units="percent"), out)
    codes = da.velmora.geomorphons_compute(radius=4)
    assert codes.dtype == np.uint8 and codes.rio.nodata == 0
    mrvbf, mrrtf = vg.mrvbf_compute(da)
    assert mrvbf.name == "mrvbf_compute_mrvbf" and mrrtf.shape == da.shape


def test_accessor_registers_once_xarray_is_imported_later():
    code = ("import sys, numpy as np, velmora_geo\n"
            "assert 'xarray' not in sys.modules\n"
            "import xarray\n"
            "print(xarray.DataArray(np.ones((4, 5)), dims=('y', 'x')).velmora.slope().name)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "slope"


def test_dataarrays_without_crs_use_coordinate_spacing_and_geographic_ones_are_refused():
    dem = terrain()
    da = xr.DataArray(dem, dims=("y", "x"), coords={"y": 1000.0 - 10.0 * np.arange(61), "x": 10.0 * np.arange(83)})
    np.testing.assert_array_equal(vg.slope(da).values, velmora.slope(dem, 10.0))
    geo = da.rio.write_crs("EPSG:4326")
    with pytest.raises(georef.GeoreferenceError, match="geographic"):
        vg.slope(geo)
    # Results that do not depend on the cell size are fine on degrees, and so is an explicit cell size.
    np.testing.assert_array_equal(vg.tpi_compute(geo).values, velmora.tpi_compute(dem))
    np.testing.assert_array_equal(vg.slope(geo, cell_size=80.0).values, velmora.slope(dem, 80.0))


# --- dask ---------------------------------------------------------------------------------

dask_array = pytest.importorskip("dask.array")

UNEVEN = ((13, 20, 28), (7, 30, 46))

# Arguments that make each halo matter on the 61 x 83 test grid (the defaults
# of the line scans reach past it).
CHUNK_ARGS = {
    "horizon_angle_map_compute": [{"direction_degrees": 37.0, "max_distance": 9},
                                  {"direction_degrees": 0.0, "max_distance": 9}],
    "wind_exposure_compute": [{"max_distance": 12}],
    "sky_view_factor_compute": [{"radius": 7, "directions": 5}],
    "openness_positive": [{"radius": 6}],
    "geomorphons_compute": [{"radius": 5}],
    "feature_preserving_smoothing_compute": [{"iterations": 5, "threshold": 40.0}],
    "gaussian_smoothing_compute": [{"sigma": 2.5}],
    "morph_opening": [{"radius": 3}], "morph_black_hat": [{"radius": 2}],
    "convergence_index_compute": [{"radius": 3}], "vrm_compute": [{"radius": 2}],
    "focal_median": [{"radius": 4, "circular": True}], "focal_min": [{"radius": 6, "circular": True}],
    "patch_density_compute": [{"radius": 5}], "shannon_diversity_compute": [{"radius": 6}],
}
CASES = [(name, {}) for name in LOCAL] + [(n, a) for n, args in CHUNK_ARGS.items() for a in args]


@pytest.mark.parametrize("name, args", CASES, ids=[f"{n}{a or ''}" for n, a in CASES])
def test_local_functions_on_uneven_chunks_equal_the_in_memory_call(name, args):
    fn = FUNCTIONS[name]
    dem = terrain()
    if fn.family == "landscape":
        dem = np.round(dem / 15)
    grids = grids_for(fn, dem)
    expect = getattr(velmora, name)(*grids, **args)
    got = getattr(vg, name)(*[dask_array.from_array(g, chunks=UNEVEN) for g in grids], **args)
    assert got.chunks[0] == UNEVEN[0] or fn.halo_for(**args) > 7  # chunks are kept unless too thin for the halo
    got = got.compute(scheduler="sync")
    assert got.dtype == expect.dtype
    if fn.exact_when_chunked(**args):
        np.testing.assert_array_equal(got, expect)
    else:
        np.testing.assert_allclose(got, expect, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("name, args", [("tpi_compute", {"radius": 9}), ("focal_std", {"radius": 5}),
                                        ("dev_compute", {"radius": 14})])
def test_running_window_sums_agree_to_their_accuracy_when_chunked(name, args):
    dem = terrain(90, 120) * 40 + 8000
    expect = getattr(velmora, name)(dem, **args)
    got = getattr(vg, name)(dask_array.from_array(dem, chunks=((17, 40, 33), (50, 70))), **args).compute()
    np.testing.assert_allclose(got, expect, rtol=1e-11, atol=1e-9)


def test_dask_dataarray_and_a_halo_wider_than_the_grid():
    dem = terrain()
    da = xr.DataArray(dask_array.from_array(dem, chunks=UNEVEN), dims=("y", "x"))
    out = vg.focal_max(da, radius=2**64 - 1)
    assert out.chunks is not None
    np.testing.assert_array_equal(out.values, velmora.focal_max(dem, radius=2**64 - 1))


def test_global_functions_compute_in_memory_with_a_warning_or_refuse():
    dem = terrain()
    lazy = dask_array.from_array(dem, chunks=UNEVEN)
    with pytest.warns(ResourceWarning, match="fill_depressions depends on the whole grid"):
        got = vg.fill_depressions(lazy)
    np.testing.assert_array_equal(got, velmora.fill_depressions(dem))
    with pytest.raises(ValueError, match="needs the whole grid"):
        vg.twi_compute(lazy, allow_global=False)


def test_local_cluster_with_two_worker_processes_gives_the_same_bits():
    distributed = pytest.importorskip("distributed")
    dem = terrain(200, 260)
    names = ["slope", "dev_compute", "focal_median", "geomorphons_compute", "morph_closing"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                      dashboard_address=None) as cluster, distributed.Client(cluster) as client:
            assert len(client.scheduler_info()["workers"]) == 2
            # Each worker's OpenMP pool matches its one thread: two workers, two cores.
            assert set(client.run(lambda: os.environ.get("OMP_NUM_THREADS")).values()) == {"1"}
            lazy = dask_array.from_array(dem, chunks=((50, 70, 80), (100, 160)))
            results = client.compute([getattr(vg, n)(lazy) for n in names], sync=True)
    for name, got in zip(names, results):
        np.testing.assert_array_equal(got, getattr(velmora, name)(dem), err_msg=name)
