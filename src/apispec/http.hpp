#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace tillpod::apispec {

// HTTP header fields in the order they were added. Names compare without regard
// to letter case, as HTTP defines them.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    // Replaces every value the name had with this one.
    void set(std::string name, std::string value);
    void add(std::string name, std::string value);
    void remove(std::string_view name);
    // The first value of the name, if any.
    std::optional<std::string> get(std::string_view name) const;
    std::vector<std::string> values(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }

    const std::vector<Field>& fields() const { return fields_; }

private:
    std::vector<Field> fields_;
};

// A request as the client builds it and editors adjust it. The body is sent as
// it is, with its length as Content-Length.
struct Request {
    std::string method;
    std::string url;
    Headers headers;
    std::string body;
};

// An answer of any status. The sender reads the body whole (up to its size
// limit); bodyError is set when it could not, and decoding then fails with it.
struct Response {
    int status = 0;
    Headers headers;
    std::string body;
    std::optional<Error> bodyError;
};

// The per-call context handed to every editor. Calls in this program are never
// cancelled and have no deadline, so it carries nothing yet.
struct Context {};
inline Context Background() { return {}; }

// Sends one request and returns the answer, whatever its status, or the
// transport error (name resolution, connection, TLS, transfer, time limit).
class HttpRequestDoer {
public:
    virtual ~HttpRequestDoer() = default;
    virtual Result<Response> Do(const Request& request) = 0;
};

// Checks that a header can go on the wire as it is: a name made of token
// characters and a value without CR, LF or NUL (which would split the header
// and let a value inject fields of its own).
Status validateHeaderField(std::string_view name, std::string_view value);

// The URL with any password in its user information replaced by "xxxxx", for
// error texts and logs. Text that does not parse as a URL is returned unchanged.
std::string redactUrl(const std::string& url);

// An answer's status for a log line: "status 500", or for a redirect (which is
// never followed) "status 307, a redirect to <Location>", the location shortened
// and without password.
std::string describeStatus(const Response& response);

// A status outside 200-299.
inline bool isFailureStatus(int status) { return status < 200 || status > 299; }

}  // namespace tillpod::apispec
