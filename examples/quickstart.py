"""Quick start: terrain derivatives of a generated sample DEM.

Run from the project root after `pip install .`:

    python examples/quickstart.py

Prints a short summary of each derivative; when matplotlib is installed it
also writes quickstart.png next to this script.
"""

from pathlib import Path

import numpy as np

import velmora


def sample_dem(size: int = 256, cell_size: float = 30.0) -> np.ndarray:
    """A smooth synthetic landscape: two hills, a valley and a regional tilt."""
    y, x = np.mgrid[0:size, 0:size] * cell_size
    extent = size * cell_size
    hill1 = 400.0 * np.exp(-((x - 0.3 * extent) ** 2 + (y - 0.35 * extent) ** 2) / (0.02 * extent**2))
    hill2 = 250.0 * np.exp(-((x - 0.7 * extent) ** 2 + (y - 0.6 * extent) ** 2) / (0.03 * extent**2))
    valley = -80.0 * np.exp(-((x - y) ** 2) / (0.005 * extent**2))
    tilt = 0.02 * x + 0.01 * y
    return np.ascontiguousarray(500.0 + hill1 + hill2 + valley + tilt)


def summarize(name: str, values: np.ndarray) -> None:
    valid = values[np.isfinite(values)]
    print(f"{name:>16}: min {valid.min():9.3f}  mean {valid.mean():9.3f}  max {valid.max():9.3f}  "
          f"({values.size - valid.size} cells without a value)")


def main() -> None:
    cell_size = 30.0
    dem = sample_dem(cell_size=cell_size)
    aspect = velmora.aspect_degrees(dem, cell_size=cell_size)
    print(f"velmora quick start: {dem.shape[0]} x {dem.shape[1]} DEM, {cell_size} m cells")
    results = {
        "elevation (m)": dem,
        "slope (deg)": velmora.slope(dem, cell_size=cell_size),
        "slope (%)": velmora.slope(dem, cell_size=cell_size, units="percent"),
        # -1 marks cells without an aspect (border, flat ground).
        "aspect (deg)": np.where(aspect >= 0, aspect, np.nan),
        "hillshade": velmora.hillshade_compute(dem, cell_size=cell_size),
        "TPI (m)": velmora.tpi_compute(dem, cell_size=cell_size),
    }
    for name, values in results.items():
        summarize(name, values)

    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no picture written")
        return
    fig, axes = plt.subplots(1, len(results), figsize=(5 * len(results), 4.5))
    for ax, (name, values) in zip(axes, results.items()):
        image = ax.imshow(values, cmap="terrain" if "elevation" in name else "gray" if "shade" in name else "viridis")
        ax.set_title(name)
        ax.set_axis_off()
        fig.colorbar(image, ax=ax, shrink=0.8)
    out = Path(__file__).with_name("quickstart.png")
    fig.tight_layout()
    fig.savefig(out, dpi=100)
    print(f"picture written to {out}")


if __name__ == "__main__":
    main()
