/*
 * Result holds either a value or a message. err leaves the value empty, and value() on an empty
 * Result throws std::logic_error carrying the message, so callers test the bool conversion first.
 * Status is a Result over std::monostate, built with ok() and fail().
 */
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace mx {

// A value, or one message text describing why there is none.
template <class T>
class Result {
public:
    static Result ok(T value) { return Result(std::move(value)); }
    static Result err(std::string message) {
        Result r;
        r.error_ = std::move(message);
        return r;
    }

    bool has_value() const { return value_.has_value(); }
    explicit operator bool() const { return has_value(); }

    T& value() {
        if (!value_) throw std::logic_error("Result sem valor: " + error_);
        return *value_;
    }
    const T& value() const {
        if (!value_) throw std::logic_error("Result sem valor: " + error_);
        return *value_;
    }
    const std::string& error() const { return error_; }

private:
    // The constructors are private, so a Result can only come from ok or err.
    Result() = default;
    explicit Result(T value) : value_(std::move(value)) {}
    std::optional<T> value_;
    std::string error_;
};

using Status = Result<std::monostate>;

inline Status ok() { return Status::ok(std::monostate{}); }
inline Status fail(std::string message) { return Status::err(std::move(message)); }

}  // namespace mx
