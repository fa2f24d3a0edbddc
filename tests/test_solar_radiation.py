"""Daily solar radiation on a DEM, against a plain-Python evaluation of the
clear-sky model (the `math` module is the same C library the extension
uses, so the comparison is bit for bit)."""
import math

import numpy as np
import pytest

import velmora

DEG = 0.017453292519943295


def sun_steps(latitude, day, dt=0.5, tau=0.7, k=0.3, s0=1367.0):
    """The valid sun positions of the day, (sin h, cos h, azimuth, DNI, Dh),
    and the daily global horizontal irradiation."""
    g = ((day - 1) * 6.283185307179586) / 365
    decl = (0.006918 - 0.399912 * math.cos(g) + 0.070257 * math.sin(g) - 0.006758 * math.cos(2 * g)
            + 0.000907 * math.sin(2 * g) - 0.002697 * math.cos(3 * g) + 0.00148 * math.sin(3 * g))
    phi = latitude * DEG
    x = -math.tan(phi) * math.tan(decl)
    ws = 180.0 if x < -1 else 0.0 if x > 1 else math.acos(x) * 57.29577951308232
    sunrise, sunset = 12 - ws / 15, 12 + ws / 15
    n = max(0, math.ceil((sunset - sunrise) / dt))
    steps, gday = [], 0.0
    for l in range(n + 1):
        t = l * dt + sunrise
        if t > sunset:
            continue
        omega = (t - 12) * 0.2617993877991494
        sin_h = math.cos(omega) * math.cos(decl) * math.cos(phi) + math.sin(decl) * math.sin(phi)
        if sin_h <= 0:
            continue
        h = math.asin(sin_h)
        cos_h = math.cos(h)
        c = (math.sin(decl) - math.sin(phi) * sin_h) / (math.cos(phi) * cos_h)
        azimuth = math.acos(min(max(c, -1.0), 1.0))
        if omega > 0:
            azimuth = 6.283185307179586 - azimuth
        m = 1 / (sin_h + 0.50572 * (h * 57.29577951308232 + 6.07995) ** -1.6364)
        dni = s0 * tau ** m
        dh = k * (s0 * sin_h)
        gday += (dni * sin_h + dh) * dt
        steps.append((sin_h, cos_h, azimuth, dni, dh))
    return steps, gday


def daily_total(dem, cell_size, latitude, day):
    """The isotropic-sky daily total of every cell, from velmora's slope and
    aspect in degrees converted to radians."""
    slope = velmora.slope(dem, cell_size) * DEG
    aspect = velmora.aspect_degrees(dem, cell_size) * DEG  # -1 (flat, border) becomes an angle too
    steps, gday = sun_steps(latitude, day)
    out = np.full(dem.shape, np.nan)
    for (r, c), beta in np.ndenumerate(slope):
        alpha = aspect[r, c]
        if math.isnan(beta) or math.isnan(alpha):
            continue
        cos_b, sin_b = math.cos(beta), math.sin(beta)
        sky = (1 + cos_b) * 0.5
        beam = diffuse = 0.0
        for sin_h, cos_h, azimuth, dni, dh in steps:
            cos_theta = sin_h * cos_b + cos_h * sin_b * math.cos(azimuth - alpha)
            if cos_theta > 0:
                beam += dni * cos_theta * 0.5
            diffuse += dh * sky * 0.5
        reflected = 0.2 * gday * (1 - cos_b) * 0.5
        out[r, c] = beam + diffuse + reflected
    return out


def rough_dem(rows, cols, seed):
    rng = np.random.default_rng(seed)
    dem = rng.normal(0, 8, (rows, cols)).cumsum(axis=0) + rng.normal(0, 5, (rows, cols)).cumsum(axis=1)
    dem[rng.random(dem.shape) < 0.02] = np.nan
    return dem


@pytest.mark.parametrize(
    "latitude, day",
    [(45.0, 172), (-33.9, 15), (60.0, 355), (80.0, 355), (80.0, 172), (0.0, 80), (89.9, 1), (-90.0, 365)],
)
def test_daily_total_matches_the_model(latitude, day):
    dem = rough_dem(23, 29, day)
    np.testing.assert_array_equal(velmora.solar_radiation_compute(dem, 10.0, latitude, day),
                                  daily_total(dem, 10.0, latitude, day))


def test_many_parallel_row_pieces_match_the_model():
    # Rows computed in several pieces, each as wide as the vector kernels need.
    dem = rough_dem(40, 1031, 11)
    np.testing.assert_array_equal(velmora.solar_radiation_compute(dem, 25.0, 37.0, 200),
                                  daily_total(dem, 25.0, 37.0, 200))


def test_defaults_and_shape_of_the_day():
    dem = rough_dem(12, 15, 3)
    np.testing.assert_array_equal(velmora.solar_radiation_compute(dem), daily_total(dem, 1.0, 45.0, 172))
    # At the default latitude and day the sun is up from about 4.29 h to
    # 19.71 h: 31 half-hour steps fit, the 32nd (19.79 h) is past sunset, and
    # at the first the sun's altitude computes to at most 0 (it is on the
    # horizon up to rounding), so 30 steps carry light.
    steps, gday = sun_steps(45.0, 172)
    assert len(steps) == 30
    # A horizontal surface sees the whole sky and no ground: its total is the
    # global horizontal irradiation of the day, whatever its aspect (up to
    # the order of summation).
    flat = np.full((5, 6), 250.0)
    total = velmora.solar_radiation_compute(flat, 30.0)
    assert np.isnan(total[[0, -1], :]).all() and np.isnan(total[:, [0, -1]]).all()
    np.testing.assert_allclose(total[1:-1, 1:-1], gday, rtol=1e-14)  # summed in another order


def test_polar_night_is_dark_and_polar_day_never_ends():
    dem = rough_dem(8, 9, 5)
    night = velmora.solar_radiation_compute(dem, 5.0, 80.0, 355)
    valid = ~np.isnan(night)
    assert valid.any() and (night[valid] == 0.0).all()
    steps, _ = sun_steps(80.0, 172)
    assert len(steps) == 49  # every half hour from 0 h to 24 h, the sun always up


@pytest.mark.parametrize("day", [0, 366, 1000])
def test_day_outside_the_year_fails(day):
    with pytest.raises(ValueError, match=r"^Algorithm error: Day must be 1-365$"):
        velmora.solar_radiation_compute(np.ones((4, 4)), day=day)


@pytest.mark.parametrize("day", [-1, 2**32])
def test_day_must_be_an_unsigned_32_bit_integer(day):
    with pytest.raises(OverflowError):
        velmora.solar_radiation_compute(np.ones((4, 4)), day=day)
