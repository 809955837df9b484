#pragma once

#include <string>
#include <string_view>

#include "apispec/http.hpp"
#include "apispec/types.hpp"
#include "common/error.hpp"

namespace tillpod::apispec {

// Request bodies as compact JSON with the keys in the record's order. Text that
// is not valid UTF-8 is written with U+FFFD in place of the bad bytes, so a
// device name with stray bytes still registers.
Result<std::string> encodeJson(const PostTillpodsJSONRequestBody& body);
Result<std::string> encodeJson(const PostTillpodsTokenJSONRequestBody& body);
Result<std::string> encodeJson(const PostTillpodsPeripheralsJSONRequestBody& body);

// Answer bodies. The body must be exactly one JSON value. An object decodes:
// keys it lacks, and keys whose value is null, leave their fields empty; keys
// the record does not know are ignored; a value of the wrong JSON type, a number
// that is not an integer or an id outside the signed 32-bit range is an error.
// A body that is just null gives the empty record; any other value that is not
// an object, an empty body and text that is not JSON are errors. Text that is
// not valid UTF-8, and escaped surrogates without their partner, read as U+FFFD
// wherever they stand: only the keys the record shares decide.
Result<TillpodAutoRegisterResponse> decodeTillpodAutoRegisterResponse(std::string_view body);
Result<TillpodTokenResponse> decodeTillpodTokenResponse(std::string_view body);
Result<TillpodPeripheralResponse> decodeTillpodPeripheralResponse(std::string_view body);

// The same for a response, failing first with the response's body error (a
// body over the sender's size limit, for instance). A failure to decode the
// answer of a status outside 200-299 names that status.
Result<TillpodAutoRegisterResponse> decodeTillpodAutoRegisterResponse(const Response& response);
Result<TillpodTokenResponse> decodeTillpodTokenResponse(const Response& response);
Result<TillpodPeripheralResponse> decodeTillpodPeripheralResponse(const Response& response);

}  // namespace tillpod::apispec
