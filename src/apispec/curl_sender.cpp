/*
 * Sends one HTTP request through libcurl and turns the outcome into either an answer or an error
 * that names the method and the redacted URL. Do checks the method and header fields, obtains the
 * library's function table, picks a proxy from the environment table, sets up a fresh transfer
 * handle and runs it to the end. During the run libcurl calls onBody and onHeader on the same
 * thread, and both fill one Transfer on Do's stack. Do then reads the status and the flag left by
 * onBody to decide between an answer, an answer with an unusable body, and a transport error.
 */
#include "apispec/curl_sender.hpp"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <optional>
#include <memory>
#include <mutex>

#include "apispec/curl_library.hpp"
#include "common/strprintf.hpp"

#ifndef TILLPOD_USER_AGENT
// Applies when the build defines no user agent of its own.
#define TILLPOD_USER_AGENT "tillpod"
#endif

namespace tillpod::apispec {

namespace {

// What the callbacks fill during one transfer.
struct Transfer {
    Response response;
    std::size_t maxBodyBytes = 0;
    bool bodyTooLarge = false;
};

// libcurl hands over the body in pieces, and a returned count other than the size of the piece
// makes it stop with a write error. The body never grows past maxBodyBytes, so the subtraction
// cannot wrap below zero; adding n to the size instead could overflow. With a limit of 1048576 and
// 1048000 bytes held there is room for 576, so a piece of 1000 is refused whole.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (n > transfer->maxBodyBytes - transfer->response.body.size()) {
        transfer->bodyTooLarge = true;
        return 0;  // aborts the transfer
    }
    transfer->response.body.append(data, n);
    return n;
}

// Called once per header line, which is not NUL-terminated, hence the explicit length.
// "Content-Type: text/html \r\n" is stored as the name "Content-Type" and the value "text/html".
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line (after 1xx answers): only the last answer's fields count.
        transfer->response.headers = Headers();
        return n;
    }
    const std::size_t colon = line.find(':');
    // Skips the blank line that ends the header block and lines without a name. They still return
    // n, because a smaller count would abort the transfer.
    if (colon == std::string_view::npos || colon == 0) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    transfer->response.headers.add(std::string(line.substr(0, colon)), std::string(value));
    return n;
}

// Lets libcurl's own URL parser find the scheme, so the proxy choice agrees with how the transfer
// reads the URL. A URL that does not parse gives an empty string; the transfer itself then reports
// the problem.
std::string schemeOf(const CurlApi& api, const std::string& url) {
    std::unique_ptr<CURLU, decltype(api.url_cleanup)> handle(api.url(), api.url_cleanup);
    if (!handle || api.url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    char* scheme = nullptr;
    if (api.url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return {};
    std::string text(scheme);
    // The string was allocated by libcurl and has to be released by its own free function, after
    // the copy is made.
    api.free(scheme);
    return text;
}

// Capitalises the method for error texts: "POST" becomes "Post". The cast to unsigned char is
// needed because toupper and tolower are undefined for negative values.
std::string methodName(const std::string& method) {
    std::string name;
    for (std::size_t i = 0; i < method.size(); ++i) {
        const auto c = static_cast<unsigned char>(method[i]);
        name.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
    }
    return name;
}

// "Post "http://host/tillpods": <cause>", with any password in the URL hidden.
Error requestError(const Request& request, const std::string& cause, int code = 0) {
    return Error(strprintf("%s \"%s\": %s", methodName(request.method).c_str(), redactUrl(request.url).c_str(),
                           cause.c_str()),
                 code);
}

// The order of the names is their precedence. With HTTPS_PROXY empty and https_proxy set, the
// lower-case value is returned.
std::string firstEnv(const EnvMap& env, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const auto it = env.find(name);
        if (it != env.end() && !it->second.empty()) return it->second;
    }
    return {};
}

}  // namespace

ProxySettings proxyFromEnvironment(const EnvMap& env, std::string_view scheme) {
    ProxySettings settings;
    // Any scheme but "https", including the empty one from a URL that did not parse, takes the
    // HTTP_PROXY branch.
    settings.proxy = scheme == "https" ? firstEnv(env, {"HTTPS_PROXY", "https_proxy"})
                                       : firstEnv(env, {"HTTP_PROXY", "http_proxy"});
    settings.noProxy = firstEnv(env, {"NO_PROXY", "no_proxy"});
    return settings;
}

CurlSender::CurlSender(CurlSenderSettings settings) : settings_(settings) {}

Result<Response> CurlSender::Do(const Request& request) {
    // These checks come before loadCurl, so a malformed request fails without loading the library.
    // They also ensure that no CR or LF reaches the header lines built below.
    if (request.method.empty()) return fail(requestError(request, "no method"));
    for (const auto& [name, value] : request.headers.fields()) {
        if (auto ok = validateHeaderField(name, value); !ok) return fail(requestError(request, ok.error().message()));
    }
    // Loaded for this transfer unless the caller (a client) holds it already.
    auto library = loadCurl();
    if (!library) return fail(requestError(request, library.error().message()));
    // The table is valid only while `library` is held. `library` is declared before the handle and
    // the header list, so it is destroyed after them and their clean-up functions are still mapped
    // when they run.
    const CurlApi& api = **library;

    std::unique_ptr<CURL, decltype(api.easy_cleanup)> easy(api.easy_init(), api.easy_cleanup);
    if (!easy) return fail(requestError(request, "cannot create a transfer handle"));
    CURL* h = easy.get();

    // The environment table, not the real environment, decides about proxies:
    // libcurl would otherwise read the process environment itself. Both options
    // are always set (empty = none) so that it never does.
    const ProxySettings proxy = proxyFromEnvironment(*processEnvironment().snapshot(), schemeOf(api, request.url));

    std::unique_ptr<curl_slist, decltype(api.slist_free_all)> headerList(nullptr, api.slist_free_all);
    // Appending returns the head of the list, or null on failure with the old list intact and
    // still owned by headerList.
    auto appendHeader = [&](const std::string& line) -> bool {
        curl_slist* next = api.slist_append(headerList.get(), line.c_str());
        if (next == nullptr) return false;
        (void)headerList.release();
        // The old pointer was released first because `next` normally is that same list; a reset
        // alone would free the list just extended.
        headerList.reset(next);
        return true;
    };
    bool headersOk = true;
    for (const auto& [name, value] : request.headers.fields()) {
        std::string line = name;
        // "Name;" is libcurl's way of sending a field with an empty value.
        line.append(value.empty() ? ";" : ": ");
        line.append(value);
        // After one failure the short circuit stops further appends, and the single check below
        // reports it.
        headersOk = headersOk && appendHeader(line);
    }
    // Without these libcurl would add a form content type, or hold the body for "100 Continue".
    if (!request.headers.has("Content-Type")) headersOk = headersOk && appendHeader("Content-Type:");
    if (!request.headers.has("Expect")) headersOk = headersOk && appendHeader("Expect:");
    if (!headersOk) return fail(requestError(request, "out of memory"));

    Transfer transfer;
    transfer.maxBodyBytes = settings_.maxBodyBytes;
    char errorText[CURL_ERROR_SIZE] = {};

    api.easy_setopt(h, CURLOPT_URL, request.url.c_str());
    api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
    // several threads. Numeric options are read as long through variadic arguments, hence the L
    // suffixes and the casts.
    api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(h, CURLOPT_SHARE, api.share);
    api.easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    // Zero does not mean "at once" to libcurl: here it selects the built-in connect timeout, and
    // for the whole request below it means no limit.
    api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connectTimeout.count()));
    api.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.requestTimeout.count()));
    api.easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.maxIdle.count()));
    api.easy_setopt(h, CURLOPT_MAXCONNECTS, 100L);
    api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 makes libcurl check that the certificate names the host being contacted.
    api.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    api.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    api.easy_setopt(h, CURLOPT_USERAGENT, TILLPOD_USER_AGENT);
    api.easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
    api.easy_setopt(h, CURLOPT_NOPROXY, proxy.noProxy.c_str());
    // Keeps a proxy's reply to CONNECT away from the callbacks, so its fields do not mix with the
    // server's.
    api.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    api.easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so request.body must stay unchanged until the
    // transfer ends. The explicit size lets the body contain NUL bytes.
    api.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // Replaces only the method word on the request line; the body is still sent the way a POST
    // sends it.
    if (request.method != "POST") api.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    api.easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
    api.easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    api.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    api.easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    api.easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

    const CURLcode rc = api.easy_perform(h);
    // Must be a long, since getinfo writes one through the pointer. It stays 0 when no answer
    // came.
    long status = 0;
    api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);

    // Tested before rc: refusing the piece in onBody makes easy_perform fail as well, and the
    // answer's status and headers would otherwise be lost in a transport error.
    if (transfer.bodyTooLarge) {
        // The answer arrived; its body is what cannot be used.
        transfer.response.body.clear();
        transfer.response.bodyError = requestError(
            request, strprintf("response body is larger than the limit of %zu bytes", settings_.maxBodyBytes));
        return std::move(transfer.response);
    }
    if (rc != CURLE_OK) {
        // The buffer usually has more detail than the general text for the code, but libcurl may
        // leave it empty.
        const std::string cause = errorText[0] != '\0' ? std::string(errorText) : std::string(api.easy_strerror(rc));
        return fail(requestError(request, cause, static_cast<int>(rc)));
    }
    // The response is a member of a local object, so it would be copied without the explicit move.
    return std::move(transfer.response);
}

}  // namespace tillpod::apispec
