#include "apispec/curl_sender.hpp"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <optional>
#include <memory>
#include <mutex>

#include "common/strprintf.hpp"

#ifndef TILLPOD_USER_AGENT
#define TILLPOD_USER_AGENT "tillpod"
#endif

namespace tillpod::apispec {

namespace {

// libcurl's global state and the one connection pool (connections, DNS cache,
// TLS sessions) that every sender shares. Created on first use and owned for the
// life of the process by design: it is never torn down, since other tasks may
// still be sending while the process ends.
class CurlPool {
public:
    static CurlPool& instance() {
        static CurlPool* pool = new CurlPool();
        return *pool;
    }

    CURLSH* share() const { return share_; }
    const std::optional<Error>& initError() const { return initError_; }

private:
    CurlPool() {
        if (const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
            initError_ = Error(strprintf("initialising libcurl: %s", curl_easy_strerror(rc)), static_cast<int>(rc));
            return;
        }
        share_ = curl_share_init();
        if (share_ == nullptr) {
            initError_ = Error("initialising libcurl: cannot create the connection pool");
            return;
        }
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlPool::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlPool::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        for (const curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
            if (const CURLSHcode rc = curl_share_setopt(share_, CURLSHOPT_SHARE, data); rc != CURLSHE_OK) {
                initError_ = Error(strprintf("initialising libcurl: %s", curl_share_strerror(rc)));
                return;
            }
        }
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<CurlPool*>(self)->mutexFor(data).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<CurlPool*>(self)->mutexFor(data).unlock(); }

    std::mutex& mutexFor(curl_lock_data data) {
        const auto index = static_cast<std::size_t>(data);
        return mutexes_[index < mutexes_.size() ? index : 0];
    }

    CURLSH* share_ = nullptr;
    std::optional<Error> initError_;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// What the callbacks fill during one transfer.
struct Transfer {
    Response response;
    std::size_t maxBodyBytes = 0;
    bool bodyTooLarge = false;
};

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
    if (colon == std::string_view::npos || colon == 0) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    transfer->response.headers.add(std::string(line.substr(0, colon)), std::string(value));
    return n;
}

std::string schemeOf(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    char* scheme = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return {};
    std::string text(scheme);
    curl_free(scheme);
    return text;
}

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
    settings.proxy = scheme == "https" ? firstEnv(env, {"HTTPS_PROXY", "https_proxy"})
                                       : firstEnv(env, {"HTTP_PROXY", "http_proxy"});
    settings.noProxy = firstEnv(env, {"NO_PROXY", "no_proxy"});
    return settings;
}

CurlSender::CurlSender(CurlSenderSettings settings) : settings_(settings) {}

Result<Response> CurlSender::Do(const Request& request) {
    if (request.method.empty()) return fail(requestError(request, "no method"));
    for (const auto& [name, value] : request.headers.fields()) {
        if (auto ok = validateHeaderField(name, value); !ok) return fail(requestError(request, ok.error().message()));
    }
    CurlPool& pool = CurlPool::instance();
    if (pool.initError()) return fail(requestError(request, pool.initError()->message()));

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return fail(requestError(request, "cannot create a transfer handle"));
    CURL* h = easy.get();

    // The environment table, not the real environment, decides about proxies:
    // libcurl would otherwise read the process environment itself. Both options
    // are always set (empty = none) so that it never does.
    const ProxySettings proxy = proxyFromEnvironment(*processEnvironment().snapshot(), schemeOf(request.url));

    std::unique_ptr<curl_slist, SlistDeleter> headerList;
    auto appendHeader = [&](const std::string& line) -> bool {
        curl_slist* next = curl_slist_append(headerList.get(), line.c_str());
        if (next == nullptr) return false;
        (void)headerList.release();
        headerList.reset(next);
        return true;
    };
    bool headersOk = true;
    for (const auto& [name, value] : request.headers.fields()) {
        std::string line = name;
        // "Name;" is libcurl's way of sending a field with an empty value.
        line.append(value.empty() ? ";" : ": ");
        line.append(value);
        headersOk = headersOk && appendHeader(line);
    }
    // Without these libcurl would add a form content type, or hold the body for "100 Continue".
    if (!request.headers.has("Content-Type")) headersOk = headersOk && appendHeader("Content-Type:");
    if (!request.headers.has("Expect")) headersOk = headersOk && appendHeader("Expect:");
    if (!headersOk) return fail(requestError(request, "out of memory"));

    Transfer transfer;
    transfer.maxBodyBytes = settings_.maxBodyBytes;
    char errorText[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SHARE, pool.share());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connectTimeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.requestTimeout.count()));
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.maxIdle.count()));
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 100L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_USERAGENT, TILLPOD_USER_AGENT);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.noProxy.c_str());
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);

    if (transfer.bodyTooLarge) {
        // The answer arrived; its body is what cannot be used.
        transfer.response.body.clear();
        transfer.response.bodyError = requestError(
            request, strprintf("response body is larger than the limit of %zu bytes", settings_.maxBodyBytes));
        return std::move(transfer.response);
    }
    if (rc != CURLE_OK) {
        const std::string cause = errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(rc));
        return fail(requestError(request, cause, static_cast<int>(rc)));
    }
    return std::move(transfer.response);
}

}  // namespace tillpod::apispec
