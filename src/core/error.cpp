/*
 * Builds each error kind's message by putting a fixed label before its fields, with sizes written
 * in decimal by the num helper. Every factory returns through the private constructor, so a kind
 * always carries its own template.
 */
#include "core/error.hpp"

namespace velmora::core {

namespace {
// Plain decimal with no separators or padding, so 4096 prints as 4096.
std::string num(std::size_t v) { return std::to_string(v); }
}  // namespace

Error Error::io(std::string what) { return {ErrorKind::Io, "I/O error: " + what}; }

Error Error::invalid_dimensions(std::size_t width, std::size_t height) {
    // Width comes first, so invalid_dimensions(0, 5) reads "Invalid raster dimensions: 0x5".
    return {ErrorKind::InvalidDimensions, "Invalid raster dimensions: " + num(width) + "x" + num(height)};
}

Error Error::index_out_of_bounds(std::size_t row, std::size_t col, std::size_t rows, std::size_t cols) {
    // Position and size are both given row first, unlike invalid_dimensions, which leads with
    // width.
    return {ErrorKind::IndexOutOfBounds, "Index out of bounds: (" + num(row) + ", " + num(col) +
                                             ") in raster of size (" + num(rows) + ", " + num(cols) + ")"};
}

Error Error::size_mismatch(std::size_t expected_rows, std::size_t expected_cols, std::size_t actual_rows,
                           std::size_t actual_cols) {
    // The expected shape comes before the actual one, each as (rows, cols).
    return {ErrorKind::SizeMismatch, "Raster size mismatch: expected (" + num(expected_rows) + ", " +
                                         num(expected_cols) + "), got (" + num(actual_rows) + ", " +
                                         num(actual_cols) + ")"};
}

Error Error::crs_mismatch(std::string first, std::string second) {
    return {ErrorKind::CrsMismatch, "CRS mismatch: " + first + " vs " + second};
}

Error Error::unsupported_data_type(std::string type) {
    return {ErrorKind::UnsupportedDataType, "Unsupported data type: " + type};
}

Error Error::no_data_not_set() { return {ErrorKind::NoDataNotSet, "No data value not set"}; }

Error Error::invalid_parameter(std::string name, std::string value, std::string reason) {
    // The reason is put in parentheses after "name = value".
    return {ErrorKind::InvalidParameter, "Invalid parameter: " + name + " = " + value + " (" + reason + ")"};
}

Error Error::algorithm(std::string what) { return {ErrorKind::Algorithm, "Algorithm error: " + what}; }

// The only kind with no label: the text becomes the message as given.
Error Error::other(std::string what) { return {ErrorKind::Other, std::move(what)}; }

}  // namespace velmora::core
