// The cloud API's base URL from the configuration: the client's base, the three
// operations' URLs resolved against it, the redacted form used in error texts
// and the host the reachability probe pings.
#include <curl/curl.h>

#include <memory>

#include "apispec/client.hpp"
#include "apispec/curl_library.hpp"
#include "fuzz_check.hpp"
#include "tillpod/config.hpp"

using namespace tillpod;
using namespace tillpod::apispec;

namespace {

// Never sends: only the URL handling is under test.
class NoSender final : public HttpRequestDoer {
public:
    Result<Response> Do(const Request&) override { return fail("not sent"); }
};

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// A part of a URL as libcurl reads it, left encoded; empty when absent.
std::string urlPart(const std::string& url, CURLUPart part) {
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    FUZZ_CHECK(handle != nullptr);
    if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    char* text = nullptr;
    if (curl_url_get(handle.get(), part, &text, 0) != CURLUE_OK) return {};
    std::string value(text);
    curl_free(text);
    return value;
}

void checkOperation(const Result<Request>& request, const std::string& pathEnd) {
    if (!request) {
        FUZZ_CHECK(!request.error().message().empty());
        return;
    }
    FUZZ_CHECK(request->method == "POST");
    // The operation's path is the last part of the URL's path, and nothing of
    // the base URL's query or fragment reaches it.
    FUZZ_CHECK(urlPart(request->url, CURLUPART_PATH).ends_with(pathEnd));
    FUZZ_CHECK(urlPart(request->url, CURLUPART_QUERY).empty());
    FUZZ_CHECK(urlPart(request->url, CURLUPART_FRAGMENT).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto sender = std::make_shared<NoSender>();
    // libcurl stays loaded for the whole run: otherwise every input loads,
    // initialises and unloads it, which is most of the time spent.
    static const auto curl = loadCurl();
    FUZZ_CHECK(curl.has_value());
    const std::string server(fuzz::asText(data, size));

    auto client = NewClient(server, {WithHTTPClient(sender)});
    FUZZ_CHECK(client.has_value());
    FUZZ_CHECK(!client->Server.empty() && client->Server.back() == '/');

    checkOperation(NewPostTillpodsRequest(client->Server, {}), "/tillpods");
    checkOperation(NewPostTillpodsTokenRequest(client->Server, -7, {"dev-1"}), "/tillpods/-7");
    checkOperation(NewPostTillpodsPeripheralsRequest(client->Server, 42, {"42-0fe6-811e", "P", "RECEIPT_PRINTER"}),
                   "/tillpods/42/peripherals");

    // A password in the URL never survives redaction, as libcurl reads the
    // redacted URL (the same text may well stand in its path).
    if (!urlPart(server, CURLUPART_PASSWORD).empty()) {
        const std::string redacted = redactUrl(urlPart(server, CURLUPART_URL));
        FUZZ_CHECK(!urlPart(redacted, CURLUPART_URL).empty());
        FUZZ_CHECK(urlPart(redacted, CURLUPART_PASSWORD) == "xxxxx");
    }

    // The probe's host is a host: never a path, a user or a port.
    const std::string host = hostOfUrl(server);
    FUZZ_CHECK(host.find_first_of("/?#@") == std::string::npos);
    return 0;
}
