"""The velmora command line over real GeoTIFF files, and the type stubs."""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import velmora
from velmora_geo import api, cli, stubs
from velmora_geo.functions import FUNCTIONS

from conftest import ROOT

rasterio = pytest.importorskip("rasterio")
from rasterio.transform import from_origin  # noqa: E402

from velmora_geo import geotiff  # noqa: E402

sys.path.insert(0, str(ROOT / "examples"))
import sample_data  # noqa: E402


def hills(rows=150, cols=170):
    y, x = np.mgrid[0:rows, 0:cols]
    return np.sin(x / 9.0) * 40 + np.cos(y / 7.0) * 25 + 0.01 * x * y + 300


@pytest.fixture
def dem_tif(tmp_path):
    dem = np.round(hills()).astype(np.int16)
    dem[40, 50] = -9999
    path = tmp_path / "dem.tif"
    with rasterio.open(path, "w", driver="GTiff", width=dem.shape[1], height=dem.shape[0], count=1, dtype="int16",
                       crs="EPSG:32633", transform=from_origin(500000, 4000000, 20, 20), nodata=-9999) as f:
        f.write(dem, 1)
    return path, np.where(dem == -9999, np.nan, dem.astype(np.float64))


def read(path, band=1):
    with rasterio.open(path) as f:
        return f.read(band), f.profile


def test_slope_end_to_end_keeps_the_grid(dem_tif, tmp_path):
    src, dem = dem_tif
    assert cli.main(["slope", str(src), str(tmp_path / "slope.tif"), "--units", "percent"]) == 0
    values, profile = read(tmp_path / "slope.tif")
    np.testing.assert_array_equal(values, velmora.slope(dem, 20.0, "percent"))
    assert profile["crs"].to_epsg() == 32633 and profile["transform"].a == 20.0 and np.isnan(profile["nodata"])


def test_console_script_is_installed(dem_tif, tmp_path):
    exe = shutil.which("velmora", path=str(Path(sys.executable).parent))
    assert exe, "the velmora console script is not installed beside this interpreter"
    out = subprocess.run([exe, "--list"], capture_output=True, text=True, check=True).stdout
    assert all(name in out for name in FUNCTIONS)
    done = subprocess.run([exe, "hillshade_compute", str(dem_tif[0]), str(tmp_path / "hs.tif"), "--azimuth", "90"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    np.testing.assert_array_equal(read(tmp_path / "hs.tif")[0], velmora.hillshade_compute(dem_tif[1], 20.0, 90.0))


def test_help_carries_the_full_documentation(capsys):
    with pytest.raises(SystemExit) as e:
        cli.main(["tpi_compute", "--help"])
    assert e.value.code == 0
    text = " ".join(capsys.readouterr().out.split())
    assert "--radius N" in text and "(default: 3)" in text and "frame `radius` cells wide" in text
    assert "--chunks" in text and "--utm" in text


def test_index_from_one_multiband_file_or_from_separate_files(tmp_path):
    rng = np.random.default_rng(5)
    bands = rng.random((4, 30, 40)).astype(np.float32)
    scene = tmp_path / "scene.tif"
    with rasterio.open(scene, "w", driver="GTiff", width=40, height=30, count=4, dtype="float32",
                       crs="EPSG:32633", transform=from_origin(0, 300, 10, 10)) as f:
        f.write(bands)
    expect = velmora.ndvi_compute(bands[3].astype(np.float64), bands[2].astype(np.float64))
    assert cli.main(["ndvi_compute", str(scene), str(tmp_path / "a.tif"), "--nir-band", "4", "--red-band", "3"]) == 0
    np.testing.assert_array_equal(read(tmp_path / "a.tif")[0], expect)
    assert cli.main(["ndvi_compute", str(scene), str(scene), str(tmp_path / "b.tif"), "--nir-band", "4",
                     "--red-band", "3"]) == 0
    np.testing.assert_array_equal(read(tmp_path / "b.tif")[0], expect)
    # Without band options one file's bands 1, 2, ... go to the grids in order.
    assert cli.main(["normalized_diff", str(scene), str(tmp_path / "c.tif")]) == 0
    np.testing.assert_array_equal(read(tmp_path / "c.tif")[0],
                                  velmora.normalized_diff(bands[0].astype(np.float64), bands[1].astype(np.float64)))


def test_tuple_results_become_bands_or_printed_numbers(dem_tif, tmp_path, capsys):
    src, dem = dem_tif
    assert cli.main(["mrvbf_compute", str(src), str(tmp_path / "m.tif")]) == 0
    mrvbf, mrrtf = velmora.mrvbf_compute(dem, 20.0)
    np.testing.assert_array_equal(read(tmp_path / "m.tif", 2)[0], mrrtf)
    assert cli.main(["landscape_metrics_compute", str(src)]) == 0
    metrics = json.loads(capsys.readouterr().out)
    assert metrics["total_cells"] == np.isfinite(dem).sum()


def test_gridding_reads_points_from_csv(tmp_path):
    (tmp_path / "pts.csv").write_text("x,y,value\n1.0,2.0,10\n4.0,1.0,20\n2.5,3.5,30\n")
    assert cli.main(["nearest_neighbor_interpolation", str(tmp_path / "pts.csv"), str(tmp_path / "g.tif"),
                     "--grid-rows", "4", "--grid-cols", "5"]) == 0
    expect = velmora.nearest_neighbor_interpolation(np.array([[1.0, 2.0], [4.0, 1.0], [2.5, 3.5]]),
                                                    np.array([[10.0], [20.0], [30.0]]), 4, 5)
    np.testing.assert_array_equal(read(tmp_path / "g.tif")[0], expect)


def _unwritable(tmp_path):
    if os.geteuid() == 0:  # root writes anywhere a directory exists
        return Path("/proc/velmora-out.tif")
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0o500)
    return locked / "out.tif"


@pytest.mark.parametrize("case, code, message", [
    ("missing", 3, "no such file"), ("not_raster", 3, "not a raster file"), ("bad_band", 2, "has no band 2"),
    ("unwritable", 4, "cannot be written|not writable"), ("unknown", 2, "unknown function"),
    ("refused", 1, "Radius must be > 0"), ("overwrite_input", 2, "would overwrite an input"),
    ("python_only", 2, "use it from Python"), ("geographic", 2, "geographic.*--utm"),
])
def test_failures_exit_with_their_code_and_leave_nothing(case, code, message, dem_tif, tmp_path, capsys):
    src, _ = dem_tif
    out = tmp_path / "out.tif"
    (tmp_path / "notes.tif").write_text("not a raster")
    argv = {
        "missing": ["slope", str(tmp_path / "nope.tif"), str(out)],
        "not_raster": ["slope", str(tmp_path / "notes.tif"), str(out)],
        "bad_band": ["slope", str(src), str(out), "--band", "2"],
        "unwritable": ["slope", str(src), str(_unwritable(tmp_path))],
        "unknown": ["slop", str(src), str(out)],
        "refused": ["convergence_index_compute", str(src), str(out), "--radius", "0"],
        "overwrite_input": ["slope", str(src), str(src)],
        "python_only": ["predict_raster", str(src), str(out)],
        "geographic": ["slope", str(sample_data.write_jacksboro_geotiff(tmp_path / "geo.tif")), str(out)],
    }[case]
    assert cli.main(argv) == code
    assert __import__("re").search(message, capsys.readouterr().err)
    assert not out.exists() and not list(tmp_path.glob(".*.part"))


def test_utm_option_computes_in_metres_and_returns_the_input_grid(tmp_path):
    src = sample_data.write_jacksboro_geotiff(tmp_path / "geo.tif")
    assert cli.main(["slope", str(src), str(tmp_path / "s.tif"), "--utm"]) == 0
    values, profile = read(tmp_path / "s.tif")
    with rasterio.open(src) as f:
        assert profile["crs"] == f.crs and profile["transform"] == f.transform and values.shape == f.shape
    square, cell = sample_data.jacksboro_square()
    assert abs(np.nanmedian(values) - np.nanmedian(velmora.slope(square, cell))) < 1.0


def test_chunks_read_and_write_by_windows_and_give_the_in_memory_result(dem_tif, tmp_path, monkeypatch):
    src, dem = dem_tif
    windows = []
    read_window = geotiff.BandWindows.__getitem__
    monkeypatch.setattr(geotiff.BandWindows, "__getitem__",
                        lambda self, key: windows.append(read_window(self, key).shape) or read_window(self, key))
    assert cli.main(["dev_compute", str(src), str(tmp_path / "dev.tif"), "--chunks", "48", "--no-progress"]) == 0
    np.testing.assert_array_equal(read(tmp_path / "dev.tif")[0], velmora.dev_compute(dem))
    # Each read is one chunk and its halo of 10 cells, never the whole raster.
    assert len(windows) == 16 and max(r * c for r, c in windows) <= (48 + 20) ** 2


def test_an_interrupted_chunked_write_leaves_nothing(dem_tif, tmp_path, monkeypatch):
    src, _ = dem_tif
    calls = []

    def slope_then_interrupt(*args, **kwargs):
        calls.append(1)
        if len(calls) == 3:
            raise KeyboardInterrupt
        return velmora.slope(*args, **kwargs)

    monkeypatch.setattr(api, "module_function", lambda name: slope_then_interrupt)
    assert cli.main(["slope", str(src), str(tmp_path / "s.tif"), "--chunks", "64", "--no-progress"]) == 130
    assert len(calls) >= 3 and list(tmp_path.iterdir()) == [src]


def test_without_the_geo_extra_the_command_line_names_it(tmp_path):
    code = ("import sys\n"
            "for m in ('rasterio', 'dask', 'xarray'): sys.modules[m] = None\n"
            "from velmora_geo import cli\n"
            "sys.exit(cli.main(['slope', 'in.tif', 'out.tif']))\n")
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 2 and "pip install 'velmora[geo]'" in done.stderr


def test_global_functions_refuse_chunks(dem_tif, tmp_path):
    with pytest.raises(SystemExit) as e:
        cli.main(["breach_fill", str(dem_tif[0]), str(tmp_path / "f.tif"), "--chunks", "64"])
    assert e.value.code == 2


# --- type stubs -------------------------------------------------------------------------

def test_shipped_stubs_are_the_generated_ones():
    assert (ROOT / "python" / "velmora.pyi").read_text() == stubs.generate()


def test_mypy_checks_calls_against_the_installed_stubs(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "use.py").write_text(
        "import numpy as np\nimport velmora\n"
        "dem = np.zeros((3, 3))\n"
        "slope: np.ndarray = velmora.slope(dem, 2.0, units='percent')\n"
        "labels, count = velmora.label_patches_compute(dem)\n"
        "n: int = count\n"
        "velmora.slope(dem, cell_size='wide')\n"
        "velmora.not_a_function(dem)\n")
    done = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "use.py"], cwd=tmp_path,
                          capture_output=True, text=True)
    errors = [line for line in done.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 2, done.stdout
    assert "use.py:7:" in errors[0] and "use.py:8:" in errors[1]
    # The companion ships py.typed: its own annotations must hold too.
    done = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--ignore-missing-imports", "-p",
                           "velmora_geo"], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout


@pytest.mark.parametrize("name", ["priority_flood_flat_compute", "flow_accumulation_d8"])
def test_tiled_functions_run_chunk_by_chunk_from_files(dem_tif, tmp_path, name):
    src, dem = dem_tif
    grid = dem
    if name == "flow_accumulation_d8":
        grid = velmora.flow_direction_d8(velmora.fill_depressions(dem))
        with rasterio.open(src) as f:
            profile = f.profile | {"dtype": "uint8", "nodata": None}
        src = tmp_path / "codes.tif"
        with rasterio.open(src, "w", **profile) as f:
            f.write(grid, 1)
    out = tmp_path / "out.tif"
    assert cli.main([name, str(src), str(out), "--chunks", "37", "--no-progress"]) == 0
    expected = getattr(velmora, name)(grid)
    np.testing.assert_array_equal(read(out)[0], expected)
    assert read(out)[0].view(np.uint64).tolist() == expected.view(np.uint64).tolist()


# --- Zarr stores ------------------------------------------------------------------------

def test_zarr_stores_round_trip_with_their_georeferencing(dem_tif, tmp_path):
    pytest.importorskip("zarr")
    grid = geotiff.read_geotiff(dem_tif[0])
    codes = velmora.flow_direction_d8(grid.data)
    geotiff.write_geotiff(tmp_path / "one.zarr", [grid.data], grid)
    geotiff.write_geotiff(tmp_path / "two.zarr", [codes, codes[::-1]], grid, "u8")
    back = geotiff.read_geotiff(tmp_path / "one.zarr")
    assert back.data.view(np.uint64).tolist() == grid.data.view(np.uint64).tolist()
    assert back.crs.to_epsg() == 32633 and tuple(back.transform)[:6] == tuple(grid.transform)[:6]
    assert back.cell_size() == 20.0 and np.isnan(back.nodata)
    np.testing.assert_array_equal(geotiff.read_geotiff(tmp_path / "two.zarr", 2, kind="codes").data, codes[::-1])
    with pytest.raises(geotiff.MissingBandError):
        geotiff.read_geotiff(tmp_path / "two.zarr", 3)
    # Written again: the new store takes the old one's place whole.
    geotiff.write_geotiff(tmp_path / "one.zarr", [grid.data * 2], grid)
    np.testing.assert_array_equal(geotiff.read_geotiff(tmp_path / "one.zarr").data, grid.data * 2)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dem.tif", "one.zarr", "two.zarr"]
    # Dask grids in chunks that do not line up with one another: no two
    # writers may share a chunk of the store.
    da = pytest.importorskip("dask.array")
    uneven = da.from_array(grid.data, chunks=((7, 60, 13, 70), (1, 100, 9, 60)))
    geotiff.write_geotiff(tmp_path / "dask.zarr", [uneven, uneven + 1], grid)
    np.testing.assert_array_equal(geotiff.read_geotiff(tmp_path / "dask.zarr", 2).data, grid.data + 1)


def test_zarr_stores_written_by_xarray_are_read_with_their_grid_mapping(dem_tif, tmp_path):
    pytest.importorskip("zarr")
    pytest.importorskip("rioxarray")
    import xarray
    grid = geotiff.read_geotiff(dem_tif[0])
    rows, cols = grid.data.shape
    t = grid.transform
    raw = np.where(np.isnan(grid.data), -9999.0, grid.data).astype(np.float32)
    da = xarray.DataArray(raw, dims=("y", "x"), name="elevation",
                          coords={"y": t.f + t.e * (np.arange(rows) + 0.5), "x": t.c + t.a * (np.arange(cols) + 0.5)})
    da = da.rio.write_crs("EPSG:32633").rio.write_transform(t).rio.write_nodata(-9999.0)
    da.to_dataset().to_zarr(tmp_path / "x.zarr")
    back = geotiff.read_geotiff(tmp_path / "x.zarr")
    np.testing.assert_array_equal(back.data, grid.data)
    assert back.crs.to_epsg() == 32633 and back.cell_size() == 20.0 and back.nodata == -9999.0


@pytest.mark.parametrize("name,chunks", [("priority_flood_flat_compute", "37"), ("flow_accumulation_d8", "37"),
                                         ("slope", "48"), ("priority_flood_flat_compute", None)])
def test_the_command_line_reads_and_writes_zarr_stores(dem_tif, tmp_path, name, chunks):
    pytest.importorskip("zarr")
    src, dem = dem_tif
    grid = geotiff.read_geotiff(src)
    data = velmora.flow_direction_d8(velmora.fill_depressions(dem)) if name == "flow_accumulation_d8" else dem
    geotiff.write_geotiff(tmp_path / "in.zarr", [data], grid)
    out = tmp_path / "out.zarr"
    argv = [name, str(tmp_path / "in.zarr"), str(out), "--no-progress"] + (["--chunks", chunks] if chunks else [])
    assert cli.main(argv) == 0
    expected = velmora.slope(dem, 20.0) if name == "slope" else getattr(velmora, name)(data)
    back = geotiff.read_geotiff(out)
    assert back.data.view(np.uint64).tolist() == expected.view(np.uint64).tolist()
    assert back.crs.to_epsg() == 32633 and back.cell_size() == 20.0
    # To a GeoTIFF from a store, and over an earlier store.
    assert cli.main([name, str(tmp_path / "in.zarr"), str(tmp_path / "out.tif"), "--no-progress"]) == 0
    np.testing.assert_array_equal(read(tmp_path / "out.tif")[0], expected)
    assert cli.main(argv) == 0


@pytest.mark.parametrize("source,cluster", [("dem.zarr", False), ("dem.tif", False), ("dem.zarr", True)])
def test_a_tiled_chain_from_a_file_to_a_zarr_store_equals_the_chain_in_memory(dem_tif, tmp_path, source, cluster):
    pytest.importorskip("zarr")
    pytest.importorskip("dask.array")
    import contextlib
    import warnings
    import velmora_geo
    src, dem = dem_tif
    if source == "dem.zarr":
        geotiff.write_geotiff(tmp_path / source, [dem], geotiff.read_geotiff(src))
    else:
        source = src
    with contextlib.ExitStack() as stack:
        if cluster:
            # The store is read and written by the workers themselves.
            distributed = pytest.importorskip("distributed")
            stack.enter_context(warnings.catch_warnings())
            warnings.simplefilter("ignore")
            local = stack.enter_context(distributed.LocalCluster(
                n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None))
            stack.enter_context(distributed.Client(local))
        grid = geotiff.read_geotiff(tmp_path / source, chunks=(41, 53))
        acc = velmora_geo.flow_accumulation_d8(velmora_geo.flow_direction_d8(
            velmora_geo.priority_flood_flat_compute(grid.data)))
        geotiff.write_geotiff(tmp_path / "acc.zarr", [acc], grid)
    expected = velmora.flow_accumulation_d8(velmora.flow_direction_d8(velmora.priority_flood_flat_compute(dem)))
    back = geotiff.read_geotiff(tmp_path / "acc.zarr")
    np.testing.assert_array_equal(back.data, expected)
    assert back.crs.to_epsg() == 32633


@pytest.mark.parametrize("name", ["fill_depressions", "priority_flood_fill"])
@pytest.mark.parametrize("chunks,store", [("23", "zarr"), ("150", "zarr"), ("23", "GeoTIFF")])
def test_rising_fills_run_in_rounds_from_files(dem_tif, tmp_path, monkeypatch, name, chunks, store):
    src, dem = dem_tif
    if store == "GeoTIFF":
        monkeypatch.setitem(sys.modules, "zarr", None)  # the rounds' levels in GeoTIFF files then
    out = tmp_path / "out.tif"
    assert cli.main([name, str(src), str(out), "--chunks", chunks, "--no-progress"]) == 0
    expected = getattr(velmora, name)(dem, 20.0)
    assert read(out)[0].view(np.uint64).tolist() == expected.view(np.uint64).tolist()
    # The rounds' levels are temporary files beside the output, gone at the end.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dem.tif", "out.tif"]


@pytest.mark.parametrize("name", ["fill_depressions", "priority_flood_fill"])
def test_a_rising_path_through_a_chunks_corner_reaches_it_in_a_later_round(tmp_path, name):
    # 3 x 3 chunks of 5 cells. A low corridor runs from an outlet on the top
    # edge down through the top-middle chunk into the centre one, and on into
    # the bottom-right chunk only through the corner cells (9, 9) -> (10, 10);
    # walls that drain straight to the edge fill the rest, so the chunks
    # beside the bottom-right one never change after the first round. It
    # must be filled again after the centre settles, which only its corner
    # neighbour tells.
    r, c = np.mgrid[0:15, 0:15]
    dem = 100.0 + np.minimum.reduce([r, c, 14 - r, 14 - c])
    dem[0:10, 7] = 0.0
    dem[5:10, 5:10] = 0.0
    dem[10:14, 10:14] = 0.0
    path = tmp_path / "corner.tif"
    with rasterio.open(path, "w", driver="GTiff", width=15, height=15, count=1, dtype="float64",
                       crs="EPSG:32633", transform=from_origin(0, 15, 1, 1)) as f:
        f.write(dem, 1)
    assert cli.main([name, str(path), str(tmp_path / "out.tif"), "--chunks", "5", "--no-progress"]) == 0
    expected = getattr(velmora, name)(dem, 1.0)
    assert expected[12, 12] < 1.0
    assert read(tmp_path / "out.tif")[0].view(np.uint64).tolist() == expected.view(np.uint64).tolist()


@pytest.mark.parametrize("turns", [0, 1, 2, 3])
def test_a_change_on_one_side_of_a_chunk_reaches_the_chunk_beyond_it(tmp_path, turns):
    # 3 x 3 chunks of 5 cells; walls drain straight to the edge. A corridor
    # from an outlet on the bottom edge (bottom-left chunk) runs through the
    # bottom-middle chunk up into the centre one, along three cells of its
    # bottom row and back down into a pocket of the bottom-middle chunk. The
    # centre's bottom row settles a round after everything else of it, and
    # only the pocket needs it: every side of a chunk's border must count as
    # a change (the grid turned to put each side there).
    r, c = np.mgrid[0:15, 0:15]
    dem = 100.0 + np.minimum.reduce([r, c, 14 - r, 14 - c])
    for cell in [(14, 2), (13, 2), (12, 2), (12, 3), (12, 4), (12, 5), (12, 6), (11, 6), (10, 6), (9, 6), (9, 7),
                 (9, 8), (10, 8), (11, 8)]:
        dem[cell] = 0.0
    dem = np.ascontiguousarray(np.rot90(dem, turns))
    path = tmp_path / "side.tif"
    with rasterio.open(path, "w", driver="GTiff", width=15, height=15, count=1, dtype="float64",
                       crs="EPSG:32633", transform=from_origin(0, 15, 1, 1)) as f:
        f.write(dem, 1)
    assert cli.main(["fill_depressions", str(path), str(tmp_path / "out.tif"), "--chunks", "5", "--no-progress"]) == 0
    expected = velmora.fill_depressions(dem, 1.0)
    assert np.rot90(expected, -turns)[11, 8] < 1.0
    assert read(tmp_path / "out.tif")[0].view(np.uint64).tolist() == expected.view(np.uint64).tolist()
