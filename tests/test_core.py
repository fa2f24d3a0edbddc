"""The core's own checks (raster, errors, elementwise math), compiled from
tests/core."""
from conftest import run_checks


def test_core_checks(tmp_path):
    run_checks(tmp_path, "core_checks.cpp")
