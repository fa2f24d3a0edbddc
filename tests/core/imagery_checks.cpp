// Compiled checks of what Python cannot reach in the spectral indices: bands
// with nodata values (a value within machine epsilon of its own band's nodata
// is missing, whatever the other bands' nodata), and the output's metadata.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "algorithms/imagery/indices.hpp"
#include "check.hpp"

using namespace velmora;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

core::Raster<double> band(std::size_t rows, std::size_t cols, double first, double step) {
    core::Buffer<double> cells(rows * cols);
    for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = first + step * static_cast<double>(i % 97);
    return *core::Raster<double>::from_vec(std::move(cells), rows, cols);
}

bool same_bits(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Rows long enough for the widest vector loop and its remainder.
void nodata_values() {
    const std::size_t rows = 3, cols = 1001;
    auto a = band(rows, cols, 0.05, 0.01);
    auto b = band(rows, cols, 0.5, -0.003);
    a.set_nodata(0.0);
    b.set_nodata(7.0);
    auto cell = [&](core::Raster<double>& r, std::size_t i) -> double& { return r.mutable_data()[i]; };
    cell(a, 10) = 1e-16;     // within epsilon of a's nodata: missing
    cell(a, 11) = -2e-16;    // missing
    cell(a, 12) = 3e-16;     // not missing
    cell(a, 16) = 2.220446049250313e-16;  // exactly the tolerance away: not missing
    cell(a, 17) = 2.2204460492503126e-16;  // just inside it: missing
    cell(a, 13) = 7.0;       // b's nodata value, but in a: not missing
    cell(b, 14) = 7.0;       // missing
    cell(b, 15) = 0.0;       // a's nodata value, but in b: not missing
    cell(a, 2 * cols + 999) = 0.0;  // in the vector remainder of the last row
    cell(b, cols + 500) = 7.0 + 1e-15;  // 7's neighbours are farther than epsilon: not missing
    const auto result = imagery::normalized_difference(a, b);
    check(result.has_value(), "normalized difference with nodata bands");
    if (!result) return;
    bool all = true;
    for (std::size_t i = 0; i < rows * cols; ++i) {
        const double x = a.data()[i], y = b.data()[i];
        const bool missing = std::isnan(x) || std::abs(x - 0.0) < core::kNodataTolerance || std::isnan(y) ||
                             std::abs(y - 7.0) < core::kNodataTolerance;
        const double expected = missing || std::abs(x + y) < imagery::kDenominatorGuard ? kNaN : (x - y) / (x + y);
        all = all && same_bits(result->data()[i], expected);
    }
    check(all, "nodata cells of either band, and only they, are NaN");
    check(std::isnan(result->data()[10]) && std::isnan(result->data()[11]) && std::isnan(result->data()[14]) &&
              std::isnan(result->data()[17]) && !std::isnan(result->data()[16]) &&
              std::isnan(result->data()[2 * cols + 999]),
          "the planted nodata cells are NaN");
    check(!std::isnan(result->data()[12]) && !std::isnan(result->data()[13]) && !std::isnan(result->data()[15]) &&
              !std::isnan(result->data()[cols + 500]),
          "values near another band's nodata are used");

    // Four bands, the last with nodata: the soil index sees it too.
    auto c = band(rows, cols, 0.2, 0.001), d = band(rows, cols, 0.1, 0.002);
    d.set_nodata(0.1);
    const auto soil = imagery::bsi(band(rows, cols, 0.3, 0.0), band(rows, cols, 0.2, 0.0), c, d);
    check(soil && std::isnan(soil->data()[0]) && std::isnan(soil->data()[97]) && !std::isnan(soil->data()[1]),
          "the soil index's fourth band's nodata cells are NaN");
}

void output_metadata() {
    auto nir = band(4, 5, 0.4, 0.01), red = band(4, 5, 0.1, 0.01), blue = band(4, 5, 0.05, 0.0);
    nir.set_transform({.origin_x = 100.0, .origin_y = 200.0, .pixel_width = 30.0, .pixel_height = -30.0});
    red.set_transform({.origin_x = 5.0, .origin_y = 6.0, .pixel_width = 2.0, .pixel_height = -2.0});
    red.set_nodata(-1.0);
    const auto result = imagery::evi(nir, red, blue, {});
    check(result.has_value(), "evi of equal shapes");
    if (!result) return;
    check(result->rows() == 4 && result->cols() == 5, "the bands' shape");
    check(result->transform().origin_x == 100.0 && result->transform().pixel_width == 30.0,
          "the first band's transform");
    check(result->nodata() && std::isnan(*result->nodata()), "nodata NaN");
}

void size_mismatch_messages() {
    const auto a = band(3, 4, 0.1, 0.0), wide = band(3, 5, 0.1, 0.0), short_ = band(2, 4, 0.1, 0.0);
    const auto expect = [](const core::Result<core::Raster<double>>& r, const std::string& message) {
        check(!r && r.error().kind() == core::ErrorKind::SizeMismatch && r.error().message() == message, message);
    };
    expect(imagery::savi(a, wide, 0.5), "Raster size mismatch: expected (3, 4), got (3, 5)");
    expect(imagery::evi(a, a, short_, {}), "Raster size mismatch: expected (3, 4), got (2, 4)");
    expect(imagery::bsi(a, short_, wide, a), "Raster size mismatch: expected (3, 4), got (2, 4)");
    expect(imagery::bsi(a, a, a, wide), "Raster size mismatch: expected (3, 4), got (3, 5)");
    expect(imagery::msavi(wide, a), "Raster size mismatch: expected (3, 5), got (3, 4)");
}

}  // namespace

int main() {
    nodata_values();
    output_metadata();
    size_mismatch_messages();
    return exit_status();
}
