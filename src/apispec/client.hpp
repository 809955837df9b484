#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apispec/curl_library.hpp"
#include "apispec/http.hpp"
#include "apispec/types.hpp"
#include "common/error.hpp"

namespace tillpod::apispec {

// Adjusts a request before it is sent (above all its headers). An error stops
// the request: later editors do not run and nothing is sent.
using RequestEditorFn = std::function<Status(const Context& ctx, Request& request)>;

struct Client;

// Adjusts a client under construction; an error makes construction fail.
using ClientOption = std::function<Status(Client& client)>;

// Client of the cloud REST API. Built by NewClient and not changed afterwards,
// so its operations may run from several tasks at once.
struct Client {
    // Base URL of the API; always ends with "/".
    std::string Server;
    // The sender that performs every request.
    std::shared_ptr<HttpRequestDoer> Client;
    // Applied in order to every request this client sends.
    std::vector<RequestEditorFn> RequestEditors;
    // libcurl, loaded while the client lives (see curl_library.hpp).
    std::shared_ptr<const CurlApi> Library;

    // Self-registration: POST tillpods with the body "{}".
    Result<Response> PostTillpods(const Context& ctx, const PostTillpodsJSONRequestBody& body,
                                  const std::vector<RequestEditorFn>& reqEditors = {}) const;
    // Connection string and token: POST tillpods/{tillpodId}.
    Result<Response> PostTillpodsToken(const Context& ctx, TillpodId tillpodId,
                                       const PostTillpodsTokenJSONRequestBody& body,
                                       const std::vector<RequestEditorFn>& reqEditors = {}) const;
    // Peripheral registration: POST tillpods/{tillpodId}/peripherals.
    Result<Response> PostTillpodsPeripherals(const Context& ctx, TillpodId tillpodId,
                                             const PostTillpodsPeripheralsJSONRequestBody& body,
                                             const std::vector<RequestEditorFn>& reqEditors = {}) const;

    // Runs the client's editors, then `additionalEditors`, stopping at the first error.
    Status applyEditors(const Context& ctx, Request& request,
                        const std::vector<RequestEditorFn>& additionalEditors) const;

private:
    Result<Response> send(const Context& ctx, Result<Request> built,
                          const std::vector<RequestEditorFn>& reqEditors) const;
};

// Applies the options in order, makes sure Server ends with "/" and gives the
// client the default sender (CurlSender) unless an option set one.
Result<Client> NewClient(std::string server, const std::vector<ClientOption>& opts = {});

// Appends an editor to the client's RequestEditors; never fails.
ClientOption WithRequestEditorFn(RequestEditorFn fn);

// Sets the sender instead of the default one.
ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer);

// Sets "Authorization: Bearer <token>", the token unchanged, replacing any
// value the request had for that header; never fails.
RequestEditorFn BearerTokenEditor(std::string token);

// Request builders. The ...WithBody forms take the content type and the body
// bytes; the others serialise the record and use "application/json".
Result<Request> NewPostTillpodsRequest(const std::string& server, const PostTillpodsJSONRequestBody& body);
Result<Request> NewPostTillpodsRequestWithBody(const std::string& server, const std::string& contentType,
                                               std::string body);
Result<Request> NewPostTillpodsTokenRequest(const std::string& server, TillpodId tillpodId,
                                            const PostTillpodsTokenJSONRequestBody& body);
Result<Request> NewPostTillpodsTokenRequestWithBody(const std::string& server, TillpodId tillpodId,
                                                    const std::string& contentType, std::string body);
Result<Request> NewPostTillpodsPeripheralsRequest(const std::string& server, TillpodId tillpodId,
                                                  const PostTillpodsPeripheralsJSONRequestBody& body);
Result<Request> NewPostTillpodsPeripheralsRequestWithBody(const std::string& server, TillpodId tillpodId,
                                                          const std::string& contentType, std::string body);

// A path parameter in the "simple" style: the id in decimal, as one path segment.
std::string renderPathParameter(TillpodId tillpodId);

// Resolves the operation path (which starts with "/") against the server URL
// as the relative reference "." + path (RFC 3986, section 5.2): the server
// URL's path up to its last "/" is kept, its query and fragment are dropped.
Result<std::string> resolveOperationUrl(const std::string& server, const std::string& operationPath);

}  // namespace tillpod::apispec
