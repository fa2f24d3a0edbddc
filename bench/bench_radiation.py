"""Daily solar radiation and valley bottom flatness on a 4096 x 4096 DEM.

No tool we replace computes either on a whole grid in one call, so the peer
is the copy floor: what any function returning new arrays must spend. The
targets are absolute (each under 10 s here)."""
import velmora
from bench_terrain import sample_dem
from harness import Case, copy_floor

N = 4096


def cases():
    dem = sample_dem(N) * 20.0  # relief of a few hundred metres over 30 m cells
    floor = copy_floor(dem)
    return [
        Case("solar_radiation_compute", f"{N}x{N}", lambda: velmora.solar_radiation_compute(dem, 30.0),
             {"copy floor": floor}, repeat=2),
        Case("mrvbf_compute", f"{N}x{N}", lambda: velmora.mrvbf_compute(dem, 30.0), {"copy floor": floor}, repeat=2),
    ]
