#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tillpod {

// The one error type of the program: a message that travels up the call chain,
// gaining context on the way, plus an optional numeric code (errno, an AMQP reply
// code, a curl code...) for callers that need to tell causes apart.
class Error {
public:
    Error() = default;
    explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}

    // "context: strerror(err)" or just strerror(err) when context is empty.
    static Error fromErrno(int err, std::string_view context = {});

    const std::string& message() const { return message_; }
    int code() const { return code_; }

    // A new error whose message is "context: <this message>", keeping the code.
    Error wrap(std::string_view context) const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string message_;
    int code_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, int code = 0) {
    return std::unexpected<Error>(Error(std::move(message), code));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> failErrno(int err, std::string_view context = {}) {
    return std::unexpected<Error>(Error::fromErrno(err, context));
}

}  // namespace tillpod
