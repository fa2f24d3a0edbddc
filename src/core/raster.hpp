// The grid every algorithm takes and returns: row-major cells plus the
// georeferencing metadata that travels with them.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/buffer.hpp"
#include "core/error.hpp"
#include "core/numeric.hpp"

namespace velmora::core {


// Affine georeferencing: position (column x, row y) maps to
// X = (origin_x + pixel_width * x) + rotation_x * y and
// Y = (origin_y + rotation_y * x) + pixel_height * y.
struct GeoTransform {
    double origin_x = 0.0;
    double origin_y = 0.0;
    double pixel_width = 1.0;
    double pixel_height = -1.0;
    double rotation_x = 0.0;
    double rotation_y = 0.0;
};

// Coordinate reference system: carried from inputs to outputs, never read.
struct Crs {
    std::optional<std::string> name;
    std::optional<std::string> wkt;
    std::optional<std::int64_t> epsg;
};

// f64 machine epsilon: a value this close to the nodata value is missing.
inline constexpr double kNodataTolerance = 2.220446049250313e-16;

template <class T>
class Raster {
public:
    using value_type = T;

    // Takes ownership of `data` (row-major, rows x cols) and returns a raster
    // with the default transform and no crs or nodata.
    static Result<Raster> from_vec(Buffer<T> data, std::size_t rows, std::size_t cols) {
        const auto cells = checked_mul(rows, cols);
        if (!cells || *cells != data.size()) return std::unexpected(Error::invalid_dimensions(cols, rows));
        const std::size_t nonzero = checked_mul(rows ? rows : 1, cols ? cols : 1).value_or(SIZE_MAX);
        if (nonzero > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()))
            return std::unexpected(Error::other("arithmetic overflow in raster shape " + std::to_string(rows) + " x " +
                                                std::to_string(cols)));
        return Raster(std::move(data), rows, cols);
    }

    // A zero-filled raster of rows x cols with this raster's transform and crs
    // and no nodata value.
    template <class U = T>
    Raster<U> with_same_meta(std::size_t rows, std::size_t cols) const {
        return derive<U>(Buffer<U>(rows * cols, U{}), rows, cols);
    }

    // A raster of this raster's shape, transform and crs (no nodata value)
    // holding `data`, which must have rows() * cols() cells.
    template <class U>
    Raster<U> with_same_meta(Buffer<U> data) const {
        return derive<U>(std::move(data), rows_, cols_);
    }

    std::size_t rows() const noexcept { return rows_; }
    std::size_t cols() const noexcept { return cols_; }
    std::size_t size() const noexcept { return data_.size(); }
    bool empty() const noexcept { return data_.empty(); }

    const T& operator()(std::size_t row, std::size_t col) const noexcept { return data_[row * cols_ + col]; }
    // Row `row` as a pointer to its first cell.
    const T* row(std::size_t row) const noexcept { return data_.data() + row * cols_; }
    std::span<const T> data() const noexcept { return data_; }
    std::span<T> mutable_data() noexcept { return data_; }
    // Hands the cell buffer over; the raster is left empty.
    Buffer<T> take_data() && noexcept { return std::move(data_); }

    std::optional<double> nodata() const noexcept { return nodata_; }
    void set_nodata(std::optional<double> value) noexcept { nodata_ = value; }
    const std::optional<Crs>& crs() const noexcept { return crs_; }
    const GeoTransform& transform() const noexcept { return transform_; }
    void set_transform(const GeoTransform& t) noexcept { transform_ = t; }

    double cell_size() const noexcept { return std::abs(transform_.pixel_width); }

    // A value is missing when it is NaN or within machine epsilon of nodata.
    bool is_nodata(double v) const noexcept {
        return std::isnan(v) || (nodata_ && std::abs(v - *nodata_) < kNodataTolerance);
    }

private:
    template <class>
    friend class Raster;

    Raster(Buffer<T> data, std::size_t rows, std::size_t cols) : data_(std::move(data)), rows_(rows), cols_(cols) {}

    template <class U>
    Raster<U> derive(Buffer<U> data, std::size_t rows, std::size_t cols) const {
        Raster<U> out(std::move(data), rows, cols);
        out.transform_ = transform_;
        out.crs_ = crs_;
        return out;
    }

    std::optional<double> nodata_;
    std::optional<Crs> crs_;
    Buffer<T> data_;
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    GeoTransform transform_;
};

}  // namespace velmora::core
