"""Depression breaching on generated terrain. A lake (a large flat) makes every
one of its cells a pit with its own search over the flat, so the sizes with a
lake, and a grid that is one flat basin, show how that cost grows; the largest
size is terrain without a lake."""
import numpy as np

import velmora
from harness import Case, copy_floor

LAKE_SIZES = (512, 1024, 2048)
PLAIN_SIZE = 4096


def terrain(n, seed=0):
    """Cumulative sums of noise: smooth slopes with many small pits."""
    rng = np.random.default_rng(seed)
    return np.ascontiguousarray(rng.normal(0.0, 1.0, (n, n)).cumsum(axis=0).cumsum(axis=1) * 0.05)


def terrain_with_lake(n, seed=0):
    """The terrain with a lake: a flat disc a fifth of the width across at the
    level of the lowest cell of its shore, so that it spills there."""
    dem = terrain(n, seed)
    rows, cols = np.ogrid[:n, :n]
    dist2 = (rows - n / 2) ** 2 + (cols - n / 2) ** 2
    disc = dist2 < (n / 10) ** 2
    shore = ~disc & (dist2 < (n / 10 + 1.5) ** 2)
    dem[disc] = dem[shore].min()
    return dem


def flat_basin(n):
    """A flat floor inside a higher ring, with one low cell on the ring: the
    whole interior is one flat of pits draining through that cell."""
    dem = np.full((n, n), 5.0)
    dem[0, :] = dem[-1, :] = dem[:, 0] = dem[:, -1] = 10.0
    dem[n // 2, 0] = 0.0
    return dem


def cases():
    out = []
    for name, make in (("breach_fill (lake)", terrain_with_lake), ("breach_fill (flat)", flat_basin)):
        for n in LAKE_SIZES:
            dem = make(n)
            out.append(Case(name, f"{n}x{n}", lambda dem=dem: velmora.breach_fill(dem),
                            {"copy floor": copy_floor(dem)}, repeat=1 if n > 1024 else 3))
    dem = terrain(PLAIN_SIZE)
    out.append(Case("breach_fill", f"{PLAIN_SIZE}x{PLAIN_SIZE}", lambda: velmora.breach_fill(dem),
                    {"copy floor": copy_floor(dem)}, repeat=1))
    return out


if __name__ == "__main__":
    import time

    for case in cases():
        start = time.perf_counter()
        case.run()
        print(f"{case.function:<22}{case.size:>11}{time.perf_counter() - start:>9.3f} s")
