"""Hydrology past one machine's memory: the chain flat fill -> D8 directions ->
D8 accumulation through the command line with --chunks (tile by tile, reading
and writing by windows) on a DEM file far larger than its chunks, against
the same chain in memory, per cell. Prints wall time and peak resident
memory of every step (whole processes: reading and writing included).

    python bench/bench_tiled.py [N_OUT_OF_CORE [N_IN_MEMORY]]    (default 20000 8192)
    python bench/bench_tiled.py --cluster N                     (the chain on a LocalCluster)

Needs the geo and dask extras and about 6 x N^2 bytes of free disk."""
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

VELMORA = shutil.which("velmora", path=str(Path(sys.executable).parent)) or "velmora"
CHAIN = [("priority_flood_flat_compute", "dem", "filled"), ("flow_direction_d8", "filled", "codes"),
         ("flow_accumulation_d8", "codes", "acc")]


def dem_file(path, n):
    """A float32 GeoTIFF of hills, valleys and closed depressions with a
    little noise, written by windows of rows."""
    import rasterio
    from rasterio.transform import from_origin
    from rasterio.windows import Window

    with rasterio.open(path, "w", driver="GTiff", width=n, height=n, count=1, dtype="float32", crs="EPSG:32633",
                       transform=from_origin(500000, 4100000, 10, 10), nodata=-9999, tiled=True, blockxsize=512,
                       blockysize=512, BIGTIFF="YES") as f:
        for r0 in range(0, n, 1024):
            y, x = np.mgrid[r0:min(r0 + 1024, n), 0:n].astype(np.float64)
            z = np.sin(x / 90) * 40 + np.cos(y / 70) * 30 + np.sin((x + y) / 400) * 80 + 0.004 * (x + y)
            z += np.random.default_rng(r0).normal(0.0, 0.3, z.shape)
            f.write(z.astype(np.float32), 1, window=Window(0, r0, n, z.shape[0]))


def step(name, src, dst, chunks):
    """(wall seconds, peak resident MiB) of one command-line step."""
    argv = ["/usr/bin/time", "-f", "%e %M", VELMORA, name, str(src), str(dst), "--compress", "none", "--no-progress"]
    if chunks:
        argv += ["--chunks", str(chunks)]
    run = subprocess.run(argv, capture_output=True, text=True, check=True)
    wall, kib = run.stderr.strip().splitlines()[-1].split()
    return float(wall), int(kib) / 1024


def chain(n, chunks, work):
    dem = work / f"dem{n}.tif"
    dem_file(dem, n)
    total = 0.0
    print(f"{n}x{n}" + (f", --chunks {chunks}" if chunks else ", in memory") + ":")
    for name, src, dst in CHAIN:
        wall, mib = step(name, work / f"{src}{n}.tif", work / f"{dst}{n}.tif", chunks)
        total += wall
        print(f"  {name:30s} {wall:8.1f} s  peak {mib:8.0f} MiB")
    print(f"  chain {total:.1f} s, {total / n / n * 1e9:.1f} ns per cell")
    for name in ("dem", "filled", "codes", "acc"):
        (work / f"{name}{n}.tif").unlink(missing_ok=True)
    return total / n / n


def relief_block(block, block_info=None):
    """The DEM of dem_file, cell by cell from its coordinates (a lazy dask
    array needs no file)."""
    (r0, r1), (c0, c1) = block_info[0]["array-location"]
    y, x = np.mgrid[r0:r1, c0:c1].astype(np.float64)
    z = np.sin(x / 90) * 40 + np.cos(y / 70) * 30 + np.sin((x + y) / 400) * 80 + 0.004 * (x + y)
    return z + np.random.default_rng(r0 * 100003 + c0).normal(0.0, 0.3, z.shape)


def cluster_chain(n, chunk=4096, memory_limit="3GB"):
    """The chain through the Python API on a LocalCluster of two worker
    processes with a memory limit each: wall time and each worker's peak
    resident memory. The DEM is made lazily chunk by chunk and the result is
    reduced to its largest count, so no file is read or written."""
    import resource
    import time

    import dask.array as da
    import distributed

    import velmora_geo

    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, memory_limit=memory_limit) as cluster, \
            distributed.Client(cluster) as client:
        dem = da.zeros((n, n), chunks=chunk).map_blocks(relief_block, dtype=np.float64)
        start = time.perf_counter()
        filled = velmora_geo.priority_flood_flat_compute(dem)
        codes = velmora_geo.flow_direction_d8(filled)
        largest = velmora_geo.flow_accumulation_d8(codes).max().compute()
        wall = time.perf_counter() - start
        peaks = client.run(lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)
    print(f"{n}x{n} on a LocalCluster (2 workers, {memory_limit} each, chunks {chunk}): chain {wall:.1f} s, "
          f"{wall / n / n * 1e9:.1f} ns per cell, largest count {largest:.0f}, worker peaks "
          + ", ".join(f"{p:.0f} MiB" for p in peaks.values()))


if __name__ == "__main__" and sys.argv[1:2] == ["--cluster"]:
    cluster_chain(int(sys.argv[2]) if len(sys.argv) > 2 else 12000)
elif __name__ == "__main__":
    big = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    small = int(sys.argv[2]) if len(sys.argv) > 2 else 8192
    with tempfile.TemporaryDirectory(prefix="velmora-bench-tiled-", dir=Path.home()) as folder:
        per_cell_memory = chain(small, None, Path(folder))
        per_cell_tiled = chain(big, 4096, Path(folder))
    print(f"(out of core per cell / in memory per cell: {per_cell_tiled / per_cell_memory:.2f})")
