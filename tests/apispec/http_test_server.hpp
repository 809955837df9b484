#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/unique_fd.hpp"

namespace tillpod::testing {

// One request exactly as it arrived.
struct RecordedRequest {
    std::string raw;  // the bytes of the head and the body
    std::string method;
    std::string target;  // as in the request line: a path, or an absolute URL through a proxy
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int connection = 0;  // which accepted connection it came on, counting from 1

    std::optional<std::string> header(const std::string& name) const;
    std::vector<std::string> headerNames() const;
};

// What the server does with a request.
struct CannedReply {
    std::string raw;    // bytes to send (a whole HTTP answer)
    bool hold = false;  // send nothing and keep the connection open until the peer leaves
    bool close = false; // close the connection after sending

    // A complete answer with Content-Length; the content type is left out when empty.
    static CannedReply status(int code, std::string body = {}, const std::string& contentType = "application/json");
    static CannedReply never() { return CannedReply{{}, true, false}; }
};

// A tiny HTTP/1.1 server on 127.0.0.1 with a port of its own, for tests that
// need the exact bytes a client sends or answers no real server would give.
// Connections are kept alive; each is served by a thread that the server joins
// when it is destroyed.
class HttpTestServer {
public:
    using Handler = std::function<CannedReply(const RecordedRequest&)>;

    explicit HttpTestServer(Handler handler = [](const RecordedRequest&) { return CannedReply::status(200, "{}"); });
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path = "") const;
    std::vector<RecordedRequest> requests() const;
    void setHandler(Handler handler);

private:
    void acceptLoop();
    void serve(UniqueFd connection, int index);
    // Waits until `fd` is readable or the server stops; false when stopping.
    bool waitReadable(int fd) const;

    UniqueFd listener_;
    UniqueFd stopRead_;
    UniqueFd stopWrite_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    Handler handler_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::thread> connectionThreads_;
    std::thread acceptThread_;
};

// A port on 127.0.0.1 that refuses connections: bound while the object lives,
// never listened on.
class ClosedPort {
public:
    ClosedPort();
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path = "") const;

private:
    UniqueFd fd_;
    std::uint16_t port_ = 0;
};

}  // namespace tillpod::testing
