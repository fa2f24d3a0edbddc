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
        const auto checked = check_shape(data.size(), rows, cols);
        if (!checked) return std::unexpected(checked.error());
        return Raster(std::move(data), rows, cols);
    }

    // A read-only raster over `cells` (rows x cols, row-major) that it does not
    // own: the cells must outlive it and every raster moved from it. Copies
    // of it own their cells, and so does the raster itself once it is asked
    // for writable cells.
    static Result<Raster> borrow(std::span<const T> cells, std::size_t rows, std::size_t cols) {
        const auto checked = check_shape(cells.size(), rows, cols);
        if (!checked) return std::unexpected(checked.error());
        Raster out(Buffer<T>(), rows, cols);
        out.cells_ = cells.data();
        return out;
    }

    Raster(const Raster& other)
        : nodata_(other.nodata_), crs_(other.crs_), data_(other.cells_, other.cells_ + other.size()),
          cells_(data_.data()), rows_(other.rows_), cols_(other.cols_), transform_(other.transform_) {}
    Raster& operator=(const Raster& other) {
        if (this != &other) *this = Raster(other);
        return *this;
    }
    Raster(Raster&&) noexcept = default;
    Raster& operator=(Raster&&) noexcept = default;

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
    std::size_t size() const noexcept { return rows_ * cols_; }
    bool empty() const noexcept { return size() == 0; }

    const T& operator()(std::size_t row, std::size_t col) const noexcept { return cells_[row * cols_ + col]; }
    // Row `row` as a pointer to its first cell.
    const T* row(std::size_t row) const noexcept { return cells_ + row * cols_; }
    std::span<const T> data() const noexcept { return {cells_, size()}; }
    // Writable cells (owned: a borrowed raster takes its own copy first).
    std::span<T> mutable_data() {
        own();
        return data_;
    }
    // Hands the cell buffer over (a copy of borrowed cells); the raster is
    // left empty.
    Buffer<T> take_data() && {
        own();
        rows_ = cols_ = 0;
        cells_ = nullptr;
        return std::move(data_);
    }
    // Whether the cells belong to someone else (see borrow).
    bool borrowed() const noexcept { return cells_ != data_.data(); }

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

    Raster(Buffer<T> data, std::size_t rows, std::size_t cols)
        : data_(std::move(data)), cells_(data_.data()), rows_(rows), cols_(cols) {}

    // rows x cols cells, as many as given and addressable with signed offsets.
    static Result<std::size_t> check_shape(std::size_t given, std::size_t rows, std::size_t cols) {
        const auto cells = checked_mul(rows, cols);
        if (!cells || *cells != given) return std::unexpected(Error::invalid_dimensions(cols, rows));
        const std::size_t nonzero = checked_mul(rows ? rows : 1, cols ? cols : 1).value_or(SIZE_MAX);
        if (nonzero > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()))
            return std::unexpected(Error::other("arithmetic overflow in raster shape " + std::to_string(rows) + " x " +
                                                std::to_string(cols)));
        return *cells;
    }

    void own() {
        if (!borrowed()) return;
        data_ = Buffer<T>(cells_, cells_ + size());
        cells_ = data_.data();
    }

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
    const T* cells_ = nullptr;  // data_.data(), or cells borrowed from elsewhere
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    GeoTransform transform_;
};

}  // namespace velmora::core
