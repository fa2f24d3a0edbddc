"""The velmora command line end to end on GeoTIFF files, against GDAL's
`gdaldem slope` (Debian's gdal-bin, when installed) on the same file, and the
peak memory of --chunks on a raster larger than its chunks.

Needs the geo and dask extras (rasterio, dask). Whole processes are timed,
start-up, reading and writing included."""
import resource
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

from harness import Case

WORK = Path(tempfile.mkdtemp(prefix="velmora-bench-geo-"))
VELMORA = shutil.which("velmora", path=str(Path(sys.executable).parent)) or "velmora"


def dem_file(n, name):
    """A float32 GeoTIFF of smooth hills, written by windows of rows."""
    import rasterio
    from rasterio.transform import from_origin
    from rasterio.windows import Window

    path = WORK / name
    if path.exists():
        return path
    with rasterio.open(path, "w", driver="GTiff", width=n, height=n, count=1, dtype="float32", crs="EPSG:32633",
                       transform=from_origin(500000, 4100000, 10, 10), nodata=-9999, tiled=True, blockxsize=256,
                       blockysize=256) as f:
        for r0 in range(0, n, 1024):
            y, x = np.mgrid[r0:min(r0 + 1024, n), 0:n].astype(np.float32)
            f.write((np.sin(x / 60) * 200 + np.cos(y / 45) * 150 + 0.02 * x + 1000).astype(np.float32), 1,
                    window=Window(0, r0, n, y.shape[0]))
    return path


def command(*argv):
    return lambda: subprocess.run(argv, check=True, capture_output=True)


def cases():
    src = dem_file(4096, "dem4096.tif")
    out = str(WORK / "out.tif")
    peers = {"gdaldem": command("gdaldem", "slope", "-q", str(src), str(WORK / "gdal.tif"))} \
        if shutil.which("gdaldem") else {}
    return [
        Case("velmora slope (file)", "4096x4096", command(VELMORA, "slope", str(src), out), peers, repeat=3),
        Case("  --compress none", "4096x4096", command(VELMORA, "slope", str(src), out, "--compress", "none"),
             peers, repeat=3),
    ]


def peak_mib(argv):
    """Peak resident memory of a command, in a fresh child process."""
    code = ("import resource, subprocess, sys; subprocess.run(sys.argv[1:], check=True, capture_output=True); "
            "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    run = subprocess.run([sys.executable, "-c", code, *argv], capture_output=True, text=True, check=True)
    return int(run.stdout) / 1024


def chunked_memory():
    src = dem_file(8192, "dem8192.tif")
    out = str(WORK / "chunked.tif")
    chunked = peak_mib([VELMORA, "slope", str(src), out, "--chunks", "1024"])
    whole = peak_mib([VELMORA, "slope", str(src), out])
    print(f"slope of 8192x8192 float32 GeoTIFF: peak {chunked:.0f} MiB with --chunks 1024, {whole:.0f} MiB in memory")


if __name__ == "__main__":
    chunked_memory()
