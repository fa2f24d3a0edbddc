// The library's single error type. Algorithms return errors as values
// (std::expected<..., Error>); the Python layer turns them into ValueError.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace velmora::core {

enum class ErrorKind {
    Io,
    InvalidDimensions,
    IndexOutOfBounds,
    SizeMismatch,
    CrsMismatch,
    UnsupportedDataType,
    NoDataNotSet,
    InvalidParameter,
    Algorithm,
    Other,
};

// An error of one kind with that kind's fields. Construct through the named
// factories so that every message follows its kind's fixed template.
class Error {
public:
    static Error io(std::string what);
    static Error invalid_dimensions(std::size_t width, std::size_t height);
    static Error index_out_of_bounds(std::size_t row, std::size_t col, std::size_t rows, std::size_t cols);
    static Error size_mismatch(std::size_t expected_rows, std::size_t expected_cols, std::size_t actual_rows,
                               std::size_t actual_cols);
    static Error crs_mismatch(std::string first, std::string second);
    static Error unsupported_data_type(std::string type);
    static Error no_data_not_set();
    // `name` is a fixed parameter name, `value` the offending value already
    // formatted, `reason` a sentence saying what is required.
    static Error invalid_parameter(std::string name, std::string value, std::string reason);
    static Error algorithm(std::string what);
    static Error other(std::string what);

    ErrorKind kind() const noexcept { return kind_; }
    // The kind's message template filled with the fields.
    const std::string& message() const noexcept { return message_; }

private:
    Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    ErrorKind kind_;
    std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace velmora::core
