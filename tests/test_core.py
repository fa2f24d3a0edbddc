"""Checks of the C++ layers that Python cannot reach (the raster core, the
elementwise math, rasters with a nodata value, algorithm outputs Python never
sees), compiled from tests/core."""
import pytest

from conftest import ISA_CAPS, run_checks

# Each check program and the algorithm sources it is built with.
CHECKS = {
    "core_checks.cpp": [],
    "window_sums_checks.cpp": [],
    "hydrology_checks.cpp": ["hydrology/fill.cpp", "hydrology/flow.cpp", "hydrology/priority_flood.cpp"],
    "terrain_checks.cpp": ["terrain/aspect.cpp", "terrain/position.cpp", "terrain/vrm.cpp"],
    "morphology_checks.cpp": ["morphology/element.cpp", "morphology/morphology.cpp"],
    "texture_checks.cpp": ["texture/glcm.cpp"],
    "solar_checks.cpp": ["terrain/solar_radiation.cpp"],
    "mrvbf_checks.cpp": ["terrain/mrvbf.cpp"],
    "landscape_checks.cpp": ["landscape/classes.cpp", "landscape/class_metrics.cpp",
                             "landscape/connected_components.cpp", "landscape/diversity.cpp"],
    "interpolation_checks.cpp": ["interpolation/idw.cpp", "interpolation/nearest_neighbor.cpp",
                                 "interpolation/natural_neighbor.cpp", "interpolation/point_index.cpp"],
    "mfd_checks.cpp": ["hydrology/mfd.cpp", "hydrology/dinf.cpp", "hydrology/fill.cpp", "hydrology/priority_flood.cpp",
                       "terrain/cost_distance.cpp", "terrain/valley_depth.cpp"],
    "focal_checks.cpp": ["statistics/focal.cpp", "statistics/sliding_ranks.cpp"],
    "tiled_checks.cpp": ["hydrology/tiled_fill.cpp", "hydrology/tiled_accumulation.cpp", "hydrology/flow.cpp",
                         "hydrology/priority_flood.cpp"],
}


@pytest.mark.parametrize("program", CHECKS)
def test_compiled_checks(tmp_path, program):
    # The elementwise functions and kernels run on every instruction-set variant.
    run_checks(tmp_path, program, *CHECKS[program], isa_caps=ISA_CAPS)
