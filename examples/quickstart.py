"""Quick start: terrain derivatives of a real DEM.

Run from the project root after `pip install .`:

    python examples/quickstart.py

Uses the bundled USGS elevation grid of the Jacksboro fault (data/README.md),
resampled with NumPy to square cells of about 74.5 m. Prints a short summary
of each derivative; when matplotlib is installed it also writes
quickstart.png next to this script.
"""

from pathlib import Path

import numpy as np

import velmora
from sample_data import jacksboro_square


def summarize(name: str, values: np.ndarray) -> None:
    valid = values[np.isfinite(values)]
    print(f"{name:>16}: min {valid.min():9.3f}  mean {valid.mean():9.3f}  max {valid.max():9.3f}  "
          f"({values.size - valid.size} cells without a value)")


def main() -> None:
    dem, cell_size = jacksboro_square()
    aspect = velmora.aspect_degrees(dem, cell_size=cell_size)
    print(f"velmora quick start: {dem.shape[0]} x {dem.shape[1]} DEM of the Jacksboro fault, {cell_size:.1f} m cells")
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
