"""Hydrology past one machine's memory: the chain flat fill -> D8 directions ->
D8 accumulation through the command line with --chunks (tile by tile, reading
and writing by windows) on a DEM file far larger than its chunks, against
the same chain in memory, per cell. Prints wall time and peak resident
memory of every step (whole processes: reading and writing included).

    python bench/bench_tiled.py [N_OUT_OF_CORE [N_IN_MEMORY]]    (default 20000 8192)
    python bench/bench_tiled.py --cluster [N [N_IN_MEMORY [CHUNK]]]   (default 20000 8192 4096)
    python bench/bench_tiled.py --rounds [N [CHUNK]]                  (default 8192 2048)

The second form runs the chain through the Python API on a LocalCluster of two
worker processes limited to 3 GB each, from a Zarr store on disk to another,
against the same chain in memory with Zarr in and out. The third times the
two rising fills through the command line in memory and with --chunks.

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


def relief(r0, r1, c0, c1, seed):
    """The relief of dem_file over rows r0:r1 and columns c0:c1, with noise
    drawn from `seed`."""
    y, x = np.mgrid[r0:r1, c0:c1].astype(np.float64)
    z = np.sin(x / 90) * 40 + np.cos(y / 70) * 30 + np.sin((x + y) / 400) * 80 + 0.004 * (x + y)
    return z + np.random.default_rng(seed).normal(0.0, 0.3, z.shape)


def dem_store(path, n, chunk=1024):
    """A float64 Zarr store of the relief, n x n cells in chunks of `chunk`,
    written band of rows by band of rows."""
    from rasterio.crs import CRS
    from rasterio.transform import from_origin

    from velmora_geo import zarrfile

    like = {"height": n, "width": n, "crs": CRS.from_epsg(32633), "transform": from_origin(500000, 4100000, 10, 10)}
    with zarrfile.replacing(path) as tmp:
        out = zarrfile.create(tmp, like, "f64", 1, "zstd", chunk)
        for r0 in range(0, n, chunk):
            r1 = min(r0 + chunk, n)
            out.array[r0:r1, :] = relief(r0, r1, 0, n, r0)


class PeakMemory:
    """Samples the resident memory of this process and all its descendants
    (the cluster's scheduler lives in this one, its nannies and workers are
    children) every 0.2 s: each process's peak, and the peak of their sum."""

    def __init__(self):
        import threading

        import psutil

        self.me, self.peaks, self.total = psutil.Process(), {}, 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        import psutil

        while not self.stop.wait(0.2):
            total = 0
            for p in [self.me, *self.me.children(recursive=True)]:
                try:
                    rss = p.memory_info().rss
                    line = " ".join(p.cmdline())
                    name = "resource tracker" if "resource_tracker" in line else "worker" if "fork" in line else line[-40:]
                except psutil.Error:
                    continue
                total += rss
                key = (p.pid, "client and scheduler" if p.pid == self.me.pid else name)
                self.peaks[key] = max(self.peaks.get(key, 0), rss)
            self.total = max(self.total, total)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def cluster_chain(n, work, chunk=4096, memory_limit="3GB"):
    """The chain out of core through the Python API on a LocalCluster of two
    single-threaded worker processes with a memory limit each: the DEM read
    from a Zarr store on disk, the accumulation written to another, chunk by
    chunk. Prints wall time, time per cell and peak resident memory of every
    process; returns the time per cell."""
    import resource
    import time

    import distributed

    import velmora_geo
    from velmora_geo import geotiff

    dem = work / f"dem{n}.zarr"
    made = time.perf_counter()
    dem_store(dem, n)
    print(f"{n}x{n}: DEM store written in {time.perf_counter() - made:.1f} s")
    with PeakMemory() as peaks, distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None,
            memory_limit=memory_limit) as cluster, distributed.Client(cluster) as client:
        start = time.perf_counter()
        grid = geotiff.read_geotiff(dem, chunks=chunk)
        acc = velmora_geo.flow_accumulation_d8(velmora_geo.flow_direction_d8(
            velmora_geo.priority_flood_flat_compute(grid.data)))
        geotiff.write_geotiff(work / f"acc{n}.zarr", [acc], grid)
        wall = time.perf_counter() - start
        maxrss = client.run(lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)
        spilled = client.run(lambda dask_worker: getattr(getattr(dask_worker.data, "spilled_total", None), "disk", 0))
    print(f"{n}x{n} on a LocalCluster (2 workers x 1 thread, {memory_limit} each, chunks {chunk}, Zarr in and out): "
          f"chain {wall:.1f} s, {wall / n / n * 1e9:.1f} ns per cell")
    for (pid, name), rss in sorted(peaks.peaks.items()):
        print(f"  peak {rss / 2**20:8.0f} MiB  pid {pid} {name}")
    print(f"  peak of all processes together {peaks.total / 2**20:.0f} MiB; workers' own peaks (kernel) "
          + ", ".join(f"{v:.0f} MiB" for v in maxrss.values())
          + "; spilled to disk " + ", ".join(f"{v / 2**20:.0f} MiB" for v in spilled.values()))
    check = geotiff.open_windows(work / f"acc{n}.zarr")
    print(f"  largest count {np.nanmax(check[0:min(n, 4096), 0:min(n, 4096)]):.0f} in the first chunk")
    return wall / n / n


def memory_chain(n, work):
    """The same chain in memory in a process of its own, Zarr in and out:
    wall time and peak resident memory of the process."""
    dem = work / f"dem{n}.zarr"
    dem_store(dem, n)
    argv = ["/usr/bin/time", "-f", "%e %M", sys.executable, __file__, "--in-memory", str(dem), str(work / "acc.zarr")]
    run = subprocess.run(argv, capture_output=True, text=True, check=True)
    wall, kib = run.stderr.strip().splitlines()[-1].split()
    inner = float(run.stdout.split()[-1])
    print(f"{n}x{n} in memory (one process, Zarr in and out): chain {inner:.1f} s, {inner / n / n * 1e9:.1f} ns per "
          f"cell (process {float(wall):.1f} s with start-up), peak {int(kib) / 1024:.0f} MiB")
    return inner / n / n


def in_memory(src, dst):
    import time

    import velmora
    from velmora_geo import geotiff

    start = time.perf_counter()
    grid = geotiff.read_geotiff(src)
    acc = velmora.flow_accumulation_d8(velmora.flow_direction_d8(velmora.priority_flood_flat_compute(grid.data)))
    geotiff.write_geotiff(dst, [acc], grid)
    print(f"{time.perf_counter() - start:.3f}")


def rounds(n, chunks, work):
    """The two fills that rise along the flood's path through the command
    line, in memory and with --chunks (in rounds, each round's levels in a
    temporary store beside the output)."""
    dem = work / f"dem{n}.tif"
    dem_file(dem, n)
    for name in ("fill_depressions", "priority_flood_fill"):
        for ch in (None, chunks):
            wall, mib = step(name, dem, work / "out.tif", ch)
            print(f"{name} {n}x{n} {'--chunks ' + str(ch) if ch else 'in memory'}: {wall:.1f} s, peak {mib:.0f} MiB",
                  flush=True)


if __name__ == "__main__" and sys.argv[1:2] == ["--rounds"]:
    with tempfile.TemporaryDirectory(prefix="velmora-bench-tiled-", dir=Path.home()) as folder:
        rounds(int(sys.argv[2]) if len(sys.argv) > 2 else 8192, int(sys.argv[3]) if len(sys.argv) > 3 else 2048,
               Path(folder))
elif __name__ == "__main__" and sys.argv[1:2] == ["--in-memory"]:
    in_memory(sys.argv[2], sys.argv[3])
elif __name__ == "__main__" and sys.argv[1:2] == ["--cluster"]:
    big = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    small = int(sys.argv[3]) if len(sys.argv) > 3 else 8192
    chunk = int(sys.argv[4]) if len(sys.argv) > 4 else 4096
    with tempfile.TemporaryDirectory(prefix="velmora-bench-tiled-", dir=Path.home()) as folder:
        per_cell_memory = memory_chain(small, Path(folder))
        per_cell_tiled = cluster_chain(big, Path(folder), chunk)
    print(f"(out of core per cell / in memory per cell: {per_cell_tiled / per_cell_memory:.2f})")
elif __name__ == "__main__":
    big = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    small = int(sys.argv[2]) if len(sys.argv) > 2 else 8192
    with tempfile.TemporaryDirectory(prefix="velmora-bench-tiled-", dir=Path.home()) as folder:
        per_cell_memory = chain(small, None, Path(folder))
        per_cell_tiled = chain(big, 4096, Path(folder))
    print(f"(out of core per cell / in memory per cell: {per_cell_tiled / per_cell_memory:.2f})")
