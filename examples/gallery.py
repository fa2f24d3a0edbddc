"""A picture per family of functions, computed on real terrain.

    pip install ".[examples]" && python examples/gallery.py

Runs each family on the bundled USGS DEM of the Jacksboro fault (see
data/README.md; resampled to square cells of about 74.5 m) and, for the
spectral indices, on a synthetic four-band scene, and writes one PNG panel
per family to examples/gallery/.
"""
from __future__ import annotations

from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import velmora  # noqa: E402
from sample_data import jacksboro_square  # noqa: E402

OUT = Path(__file__).resolve().parent / "gallery"


def panel(name: str, title: str, images: list[tuple[str, np.ndarray, dict]], columns: int = 3) -> Path:
    rows = (len(images) + columns - 1) // columns
    fig, axes = plt.subplots(rows, columns, figsize=(4.2 * columns, 3.9 * rows), squeeze=False)
    for ax, (label, values, style) in zip(axes.flat, images):
        overlay = style.pop("overlay", None)
        image = ax.imshow(values, interpolation="nearest", **style)
        if overlay is not None:
            ax.imshow(overlay[0], interpolation="nearest", **overlay[1])
        ax.set_title(label, fontsize=10)
        ax.set_axis_off()
        if style.get("cmap") not in (None, "gray"):
            fig.colorbar(image, ax=ax, shrink=0.75)
    for ax in list(axes.flat)[len(images):]:
        ax.set_axis_off()
    fig.suptitle(title, fontsize=12)
    fig.tight_layout()
    OUT.mkdir(exist_ok=True)
    path = OUT / f"{name}.png"
    fig.savefig(path, dpi=72)
    plt.close(fig)
    # A palette of 256 colours keeps the pictures a third of their size.
    from PIL import Image
    with Image.open(path) as im:
        small = im.convert("RGB").quantize(256, dither=Image.Dither.NONE)
    small.save(path, optimize=True)
    return path


def masked(values: np.ndarray, mask: np.ndarray) -> np.ndarray:
    return np.ma.masked_array(values, mask)


def terrain(dem: np.ndarray, cs: float) -> Path:
    aspect = velmora.aspect_degrees(dem, cs)
    return panel("terrain", "Terrain (Jacksboro fault, Tennessee; USGS 3\" DEM on 74.5 m cells)", [
        ("elevation (m)", dem, {"cmap": "terrain"}),
        ("hillshade, light from the north-west", velmora.hillshade_compute(dem, cs), {"cmap": "gray"}),
        ("slope (degrees)", velmora.slope(dem, cs), {"cmap": "magma_r"}),
        ("aspect (degrees from north)", np.where(aspect >= 0, aspect, np.nan), {"cmap": "twilight"}),
        ("profile curvature", velmora.curvature_compute(dem, cs, "profile"), {"cmap": "RdBu", "vmin": -0.002,
                                                                             "vmax": 0.002}),
        ("TPI, radius 10 cells (m)", velmora.tpi_compute(dem, cs, 10), {"cmap": "RdBu_r", "vmin": -60, "vmax": 60}),
    ])


def visibility(dem: np.ndarray, cs: float) -> Path:
    peak = np.unravel_index(np.nanargmax(dem), dem.shape)
    view = velmora.viewshed_compute(dem, cs, int(peak[0]), int(peak[1]), 1.8)
    shade = velmora.hillshade_compute(dem, cs)
    return panel("visibility", "Visibility and radiation", [
        (f"viewshed from the highest cell {tuple(int(p) for p in peak)}", shade,
         {"cmap": "gray", "overlay": (masked(view, view == 0), {"cmap": "autumn", "alpha": 0.55})}),
        ("sky view factor, radius 20", velmora.sky_view_factor_compute(dem, cs, 16, 20), {"cmap": "cividis"}),
        ("positive openness (degrees)", velmora.openness_positive(dem, cs, 8, 20), {"cmap": "viridis"}),
        ("geomorphons (3 ridge ... 9 valley)", velmora.geomorphons_compute(dem, cs, 1.0, 20).astype(float),
         {"cmap": "tab10", "vmin": 0.5, "vmax": 10.5}),
        ("insolation, 21 June (Wh/m2)", velmora.solar_radiation_compute(dem, cs, 36.6, 172), {"cmap": "inferno"}),
        ("horizon angle to the south (rad)", velmora.horizon_angle_map_compute(dem, cs, 180.0, 60),
         {"cmap": "bone_r"}),
    ])


def hydrology(dem: np.ndarray, cs: float) -> Path:
    filled = velmora.fill_depressions(dem, cs)
    fdir = velmora.flow_direction_d8(filled, cs)
    acc = velmora.flow_accumulation_d8(fdir, cs)
    streams = velmora.stream_network_compute(dem, cs, 100.0)
    # Widened by a cell on each side so that the channels show at this scale.
    order = velmora.morph_dilate(velmora.strahler_order_compute(fdir, streams), 1)
    shade = velmora.hillshade_compute(dem, cs)
    basins = velmora.watershed_compute(fdir)
    return panel("hydrology", "Hydrology", [
        ("depth of filling (m)", masked(filled - dem, filled - dem <= 0), {"cmap": "Blues"}),
        ("D8 accumulation, log10 (cells)", np.log10(acc + 1), {"cmap": "Blues"}),
        ("streams (>= 100 cells) by Strahler order", shade,
         {"cmap": "gray", "overlay": (masked(order, ~(order > 0)), {"cmap": "cool", "vmin": 1})}),
        ("watersheds of the outlets", np.where(basins > 0, basins % 20, np.nan), {"cmap": "tab20"}),
        ("topographic wetness index", velmora.twi_compute(dem, cs), {"cmap": "YlGnBu"}),
        ("height above nearest drainage (m)", velmora.hand_compute(dem, cs, 100.0), {"cmap": "terrain"}),
    ])


def scene(shape: tuple[int, int], dem: np.ndarray) -> dict[str, np.ndarray]:
    """Four reflectance bands of a made-up landscape: forest on the slopes, a
    lake in the lowest ground, bare soil and a town on the flats."""
    rng = np.random.default_rng(7)
    rows, cols = shape
    low = dem < np.nanpercentile(dem, 6)
    steep = velmora.slope(dem, 74.5) > 12
    y, x = np.mgrid[0:rows, 0:cols]
    town = (np.hypot(y - 0.75 * rows, x - 0.3 * cols) < 35) & ~low
    veg = steep & ~town & ~low
    red = np.where(veg, 0.05, 0.18); nir = np.where(veg, 0.45, 0.25)
    green = np.where(veg, 0.09, 0.15); swir = np.where(veg, 0.15, 0.30)
    red[town], nir[town], green[town], swir[town] = 0.20, 0.22, 0.18, 0.32
    red[low], nir[low], green[low], swir[low] = 0.04, 0.02, 0.08, 0.01
    bands = {"red": red, "nir": nir, "green": green, "swir": swir, "blue": np.where(low, 0.10, 0.07)}
    return {k: np.ascontiguousarray(v * (1 + 0.08 * rng.standard_normal(shape))) for k, v in bands.items()}


def indices(dem: np.ndarray) -> Path:
    b = scene(dem.shape, dem)
    rgb = np.clip(np.dstack([b["red"], b["green"], b["blue"]]) * 3.5, 0, 1)
    return panel("indices", "Spectral indices (synthetic four-band scene over the DEM)", [
        ("scene, true colour", rgb, {}),
        ("NDVI", velmora.ndvi_compute(b["nir"], b["red"]), {"cmap": "RdYlGn", "vmin": -1, "vmax": 1}),
        ("NDWI", velmora.ndwi_compute(b["green"], b["nir"]), {"cmap": "BrBG", "vmin": -1, "vmax": 1}),
        ("SAVI", velmora.savi_compute(b["nir"], b["red"]), {"cmap": "YlGn"}),
        ("NDBI", velmora.ndbi_compute(b["swir"], b["nir"]), {"cmap": "magma", "vmin": -0.6, "vmax": 0.6}),
        ("EVI", velmora.evi_compute(b["nir"], b["red"], b["blue"]), {"cmap": "Greens"}),
    ])


def filters(dem: np.ndarray) -> Path:
    return panel("filters", "Neighbourhood statistics, morphology and texture", [
        ("focal standard deviation, radius 3", velmora.focal_std(dem, 3), {"cmap": "viridis"}),
        ("focal range, disc of radius 5", velmora.focal_range(dem, 5, True), {"cmap": "viridis"}),
        ("morphological gradient, radius 2", velmora.morph_gradient(dem, 2), {"cmap": "magma"}),
        ("white top-hat, radius 6 (narrow ridges)", velmora.morph_top_hat(dem, 6), {"cmap": "magma"}),
        ("Sobel edges", velmora.sobel_edge_compute(dem), {"cmap": "gray_r"}),
        ("GLCM contrast, radius 3", velmora.haralick_glcm_compute(dem, 3), {"cmap": "cividis"}),
    ])


def gridding(dem: np.ndarray, cs: float) -> Path:
    rng = np.random.default_rng(11)
    rows, cols = dem.shape
    n = 400
    r = rng.integers(0, rows, n); c = rng.integers(0, cols, n)
    xy = np.column_stack([(c + 0.5) * cs, (rows - r - 0.5) * cs])
    values = dem[r, c][:, None]
    args = (np.ascontiguousarray(xy), np.ascontiguousarray(values), rows, cols, cs)
    style = {"cmap": "terrain", "vmin": np.nanmin(dem), "vmax": np.nanmax(dem)}
    return panel("gridding", f"Gridding {n} elevation samples back onto the grid", [
        ("the DEM and the sample points", dem, dict(style, overlay=(np.ma.masked_array(
            np.ones_like(dem), ~np.isin(np.arange(dem.size), r * cols + c).reshape(dem.shape)), {"cmap": "autumn"}))),
        ("inverse distance, power 2", velmora.idw_interpolation(*args, 2.0), dict(style)),
        ("nearest neighbour", velmora.nearest_neighbor_interpolation(*args), dict(style)),
        ("natural neighbour", velmora.natural_neighbor_interpolation(*args), dict(style)),
    ], columns=4)


def classes(dem: np.ndarray, cs: float) -> Path:
    km = velmora.kmeans_compute(dem, 6)
    iso = velmora.isodata_compute(dem, 6)
    labels, count = velmora.label_patches_compute(km)
    return panel("classes", "Clustering and landscape metrics", [
        ("k-means, 6 elevation classes", km, {"cmap": "terrain"}),
        ("ISODATA from 6 clusters", iso, {"cmap": "terrain"}),
        (f"{count} patches of the k-means classes", np.where(labels > 0, labels % 20, np.nan), {"cmap": "tab20"}),
        ("landform classes (1 high ... 11 low)", velmora.landform_classification_compute(dem, cs),
         {"cmap": "Spectral", "vmin": 1, "vmax": 11}),
        ("Shannon diversity of the classes, radius 5", velmora.shannon_diversity_compute(km, 5), {"cmap": "plasma"}),
        ("patch density, radius 5", velmora.patch_density_compute(km, 5), {"cmap": "plasma"}),
    ])


def main() -> None:
    dem, cs = jacksboro_square()
    for path in (terrain(dem, cs), visibility(dem, cs), hydrology(dem, cs), indices(dem), filters(dem),
                 gridding(dem, cs), classes(dem, cs)):
        print(f"wrote {path.relative_to(Path.cwd()) if path.is_relative_to(Path.cwd()) else path}")


if __name__ == "__main__":
    main()
