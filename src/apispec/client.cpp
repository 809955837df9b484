/*
 * Turns the cloud API's operations into HTTP POST requests and hands them to a replaceable sender.
 * An operation has its builder encode the record as JSON and resolve the path against the client's
 * base URL; the result then passes through the request editors to the sender. A failure at any
 * step comes back as an error result and ends the chain before anything is sent. NewClient has to
 * run first, since it supplies the sender, the loaded libcurl and the trailing "/" that resolution
 * relies on.
 */
#include "apispec/client.hpp"

#include <curl/curl.h>

#include <cinttypes>
#include <memory>

#include "apispec/curl_library.hpp"
#include "apispec/curl_sender.hpp"
#include "apispec/json_codec.hpp"
#include "common/strprintf.hpp"

namespace tillpod::apispec {

namespace {

constexpr const char* kJsonContentType = "application/json";

using UrlHandle = std::unique_ptr<CURLU, decltype(CurlApi::url_cleanup)>;

// The URL goes into the text only through redactUrl, because a base URL may carry a password. The
// libcurl code is kept as the error's number.
Error urlError(const CurlApi& api, const char* what, const std::string& url, CURLUcode code) {
    return Error(strprintf("%s \"%s\": %s", what, redactUrl(url).c_str(), api.url_strerror(code)),
                 static_cast<int>(code));
}

Result<UrlHandle> parseUrl(const CurlApi& api, const std::string& url) {
    UrlHandle handle(api.url(), api.url_cleanup);
    if (!handle) return fail("parsing URL: out of memory");
    if (const CURLUcode rc = api.url_set(handle.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
        return fail(urlError(api, "parsing URL", url, rc));
    }
    return handle;
}

Result<std::string> urlText(const CurlApi& api, CURLU* handle) {
    char* text = nullptr;
    if (const CURLUcode rc = api.url_get(handle, CURLUPART_URL, &text, 0); rc != CURLUE_OK) {
        return fail(Error(strprintf("forming URL: %s", api.url_strerror(rc)), static_cast<int>(rc)));
    }
    std::string result(text);
    // libcurl allocated the text, so its own free must release it, after the copy is taken.
    api.free(text);
    return result;
}

// The server URL as every request resolves against it: ending with "/" so that
// a path prefix (/api) survives. A query or fragment is dropped first (no
// request carries them) so that the "/" lands on the path rather than in them.
// An empty one counts too: libcurl does not report a bare "#" as a fragment,
// yet resolving against "http://h/api#/" would put the operation in it.
std::string withTrailingSlash(const CurlApi& api, std::string server) {
    if (server.find_first_of("?#") != std::string::npos) {
        // A server that does not parse is kept as it stands, so NewClient still succeeds; the
        // error appears when a request URL is resolved.
        if (auto parsed = parseUrl(api, server)) {
            api.url_set(parsed->get(), CURLUPART_QUERY, nullptr, 0);
            api.url_set(parsed->get(), CURLUPART_FRAGMENT, nullptr, 0);
            if (auto text = urlText(api, parsed->get())) server = std::move(*text);
        }
    }
    if (server.empty() || server.back() != '/') server.push_back('/');
    return server;
}

Result<Request> newPostRequest(const std::string& server, const std::string& operationPath,
                               const std::string& contentType, std::string body) {
    // Resolved before the body is moved into a request, so a bad server URL yields an error and no
    // half-filled request.
    auto url = resolveOperationUrl(server, operationPath);
    if (!url) return fail(url.error());
    Request request;
    request.method = "POST";
    request.url = std::move(*url);
    request.body = std::move(body);
    request.headers.add("Content-Type", contentType);
    return request;
}

std::string tokenPath(TillpodId tillpodId) { return "/tillpods/" + renderPathParameter(tillpodId); }

// Extends the token path, so id 42 gives "/tillpods/42/peripherals".
std::string peripheralsPath(TillpodId tillpodId) {
    std::string path = tokenPath(tillpodId);
    path.append("/peripherals");
    return path;
}

}  // namespace

std::string renderPathParameter(TillpodId tillpodId) {
    // Digits and "-" are unreserved: the decimal form is its own path segment.
    return strprintf("%" PRId32, tillpodId);
}

Result<std::string> resolveOperationUrl(const std::string& server, const std::string& operationPath) {
    // Declared before the URL handle and therefore destroyed after it: the handle's cleanup
    // function lives in this library.
    auto library = loadCurl();
    if (!library) return fail(library.error());
    const CurlApi& api = **library;
    auto base = parseUrl(api, server);
    if (!base) return fail(base.error());
    std::string reference = ".";
    reference.append(operationPath);
    // Setting a URL on a handle that already holds one makes libcurl resolve a relative reference
    // against it.
    if (const CURLUcode rc = api.url_set(base->get(), CURLUPART_URL, reference.c_str(), 0); rc != CURLUE_OK) {
        return fail(urlError(api, "resolving", reference, rc));
    }
    return urlText(api, base->get());
}

Result<Client> NewClient(std::string server, const std::vector<ClientOption>& opts) {
    Client client;
    client.Server = std::move(server);
    // Options run before the steps below, so a Server changed by an option still gets its "/", and
    // a sender set by one is not replaced by the default.
    for (const ClientOption& option : opts) {
        if (auto ok = option(client); !ok) return fail(ok.error());
    }
    // Loaded for the client's life: its requests share one pool of connections.
    auto library = loadCurl();
    if (!library) return fail(library.error());
    client.Library = std::move(*library);
    client.Server = withTrailingSlash(*client.Library, std::move(client.Server));
    if (!client.Client) client.Client = std::make_shared<CurlSender>();
    return client;
}

ClientOption WithRequestEditorFn(RequestEditorFn fn) {
    return [fn = std::move(fn)](Client& client) -> Status {
        // Copies the editor rather than moving it, so that one option can be applied to several
        // clients.
        client.RequestEditors.push_back(fn);
        return {};
    };
}

ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer) {
    return [doer = std::move(doer)](Client& client) -> Status {
        client.Client = doer;
        return {};
    };
}

// The header value is built once, here. A new token needs a new editor.
RequestEditorFn BearerTokenEditor(std::string token) {
    std::string value = "Bearer ";
    value.append(token);
    return [value = std::move(value)](const Context&, Request& request) -> Status {
        request.headers.set("Authorization", value);
        return {};
    };
}

// Encoding comes first: a record that cannot be encoded fails before the server URL is looked at.
Result<Request> NewPostTillpodsRequest(const std::string& server, const PostTillpodsJSONRequestBody& body) {
    auto json = encodeJson(body);
    if (!json) return fail(json.error());
    return NewPostTillpodsRequestWithBody(server, kJsonContentType, std::move(*json));
}

Result<Request> NewPostTillpodsRequestWithBody(const std::string& server, const std::string& contentType,
                                               std::string body) {
    return newPostRequest(server, "/tillpods", contentType, std::move(body));
}

Result<Request> NewPostTillpodsTokenRequest(const std::string& server, TillpodId tillpodId,
                                            const PostTillpodsTokenJSONRequestBody& body) {
    auto json = encodeJson(body);
    if (!json) return fail(json.error());
    return NewPostTillpodsTokenRequestWithBody(server, tillpodId, kJsonContentType, std::move(*json));
}

Result<Request> NewPostTillpodsTokenRequestWithBody(const std::string& server, TillpodId tillpodId,
                                                    const std::string& contentType, std::string body) {
    return newPostRequest(server, tokenPath(tillpodId), contentType, std::move(body));
}

Result<Request> NewPostTillpodsPeripheralsRequest(const std::string& server, TillpodId tillpodId,
                                                  const PostTillpodsPeripheralsJSONRequestBody& body) {
    auto json = encodeJson(body);
    if (!json) return fail(json.error());
    return NewPostTillpodsPeripheralsRequestWithBody(server, tillpodId, kJsonContentType, std::move(*json));
}

Result<Request> NewPostTillpodsPeripheralsRequestWithBody(const std::string& server, TillpodId tillpodId,
                                                          const std::string& contentType, std::string body) {
    return newPostRequest(server, peripheralsPath(tillpodId), contentType, std::move(body));
}

Status Client::applyEditors(const Context& ctx, Request& request,
                            const std::vector<RequestEditorFn>& additionalEditors) const {
    // The client's own editors go first, so an editor passed with a single call sees their changes
    // and can override them. Pointers avoid copying both lists.
    for (const auto* editors : {&RequestEditors, &additionalEditors}) {
        for (const RequestEditorFn& editor : *editors) {
            if (auto ok = editor(ctx, request); !ok) return ok;
        }
    }
    return {};
}

// Takes the builder's result unopened, so that the operations can pass a build failure straight
// through. The request is held by value because the editors modify it.
Result<Response> Client::send(const Context& ctx, Result<Request> built,
                              const std::vector<RequestEditorFn>& reqEditors) const {
    if (!built) return fail(built.error());
    if (auto ok = applyEditors(ctx, *built, reqEditors); !ok) return fail(ok.error());
    // A default-constructed Client has a null sender; this turns its use into an error instead of
    // a null dereference. The editors have already run by then.
    if (!Client) return fail("no HTTP sender: the client was not made by NewClient");
    return Client->Do(*built);
}

Result<Response> Client::PostTillpods(const Context& ctx, const PostTillpodsJSONRequestBody& body,
                                      const std::vector<RequestEditorFn>& reqEditors) const {
    return send(ctx, NewPostTillpodsRequest(Server, body), reqEditors);
}

Result<Response> Client::PostTillpodsToken(const Context& ctx, TillpodId tillpodId,
                                           const PostTillpodsTokenJSONRequestBody& body,
                                           const std::vector<RequestEditorFn>& reqEditors) const {
    return send(ctx, NewPostTillpodsTokenRequest(Server, tillpodId, body), reqEditors);
}

Result<Response> Client::PostTillpodsPeripherals(const Context& ctx, TillpodId tillpodId,
                                                 const PostTillpodsPeripheralsJSONRequestBody& body,
                                                 const std::vector<RequestEditorFn>& reqEditors) const {
    return send(ctx, NewPostTillpodsPeripheralsRequest(Server, tillpodId, body), reqEditors);
}

}  // namespace tillpod::apispec
