#include "common/error.hpp"

#include <cstring>

namespace tillpod {

Error Error::fromErrno(int err, std::string_view context) {
    char buffer[256];
    // GNU strerror_r returns a pointer that may or may not be the buffer.
    const char* text = strerror_r(err, buffer, sizeof buffer);
    std::string message;
    if (!context.empty()) {
        message.append(context);
        message.append(": ");
    }
    message.append(text);
    return Error(std::move(message), err);
}

Error Error::wrap(std::string_view context) const {
    std::string message(context);
    message.append(": ");
    message.append(message_);
    return Error(std::move(message), code_);
}

}  // namespace tillpod
