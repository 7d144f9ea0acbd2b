#pragma once
// Errors are values: a short lower-case message and, when wrapped, the error it came from.
// This header uses only the standard library so that every platform file can include it.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zolt {

struct Error {
    std::string message;
    std::shared_ptr<const Error> cause;
};

template <class T>
using Result = std::expected<T, Error>;

// Result of an operation that has no value besides success.
using Status = Result<void>;

inline Error makeError(std::string message) { return Error{std::move(message), nullptr}; }

// A new error whose message is `message` (already containing the cause's text where wanted)
// and whose cause is `cause`.
inline Error wrapAs(const Error& cause, std::string message) {
    return Error{std::move(message), std::make_shared<const Error>(cause)};
}

// "prefix" + cause's message, keeping the cause: wrap(err, "macro file: ").
inline Error wrap(const Error& cause, std::string_view prefix) {
    return wrapAs(cause, std::string(prefix) + cause.message);
}

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(makeError(std::move(message)));
}
inline std::unexpected<Error> fail(Error err) { return std::unexpected(std::move(err)); }

// The innermost error of a chain.
inline const Error& rootCause(const Error& err) {
    const Error* e = &err;
    while (e->cause) e = e->cause.get();
    return *e;
}

}  // namespace zolt
