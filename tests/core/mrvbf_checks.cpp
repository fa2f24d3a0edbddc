// Checks of the valley bottom flatness parameters that the Python function
// fixes: the step count. Built and run by test_core.py.
#include <cmath>
#include <string>

#include "algorithms/terrain/mrvbf.hpp"
#include "core/raster.hpp"

#include "check.hpp"

using namespace velmora;

int main() {
    core::Buffer<double> cells(12 * 13);
    for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = std::sin(double(i) * 0.37) * 3.0 + double(i % 13);
    const auto dem = *core::Raster<double>::from_vec(std::move(cells), 12, 13);

    const auto none = terrain::mrvbf(dem, {.steps = 0});
    check(!none && none.error().message() == "Algorithm error: Steps must be > 0", "steps 0");

    // Past 64 steps 3 * 2^P no longer fits in an integer: the percentile
    // radius stays at its cap and the indices keep their scale.
    const auto many = terrain::mrvbf(dem, {.steps = 70});
    bool bounded = many.has_value();
    for (std::size_t i = 0; bounded && i < dem.size(); ++i) {
        const double v = many->mrvbf.data()[i], r = many->mrrtf.data()[i];
        bounded = v >= 0.0 && v <= 70.5 && r >= 0.0 && r <= 70.5;
    }
    check(bounded, "70 steps run and stay in range");
    return exit_status();
}
