#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tillpod::apispec {

using TillpodId = std::int32_t;

// Carried as plain strings: values are neither checked nor restricted.
using TillpodPeripheralTypeENUM = std::string;
using TillpodPeripheralStatusENUM = std::string;
using TillpodPeripheralErrorENUM = std::string;

// Free-form JSON object; the tillpod always sends it empty.
using PostTillpodsJSONRequestBody = nlohmann::json::object_t;

struct PostTillpodsTokenJSONRequestBody {
    std::string DeviceIdentifier;
};

struct PostTillpodsPeripheralsJSONRequestBody {
    std::string Identifier;
    std::optional<std::string> Name;
    TillpodPeripheralTypeENUM Type;
};

struct TillpodAutoRegisterResponse {
    std::string ActivationCode;
    std::string DeviceIdentifier;
    apispec::TillpodId TillpodId = 0;
};

struct TillpodTokenResponse {
    std::string ConnectionString;
    apispec::TillpodId TillpodId = 0;
    std::string TillpodToken;
    // The "error" of an answer that brings no connection string yet
    // ("authorization_pending", "access_denied", ...). Only a string counts: any
    // other value leaves it absent, so it never makes an answer unusable.
    std::optional<std::string> Error;
};

struct TillpodPeripheralResponse {
    std::optional<TillpodPeripheralErrorENUM> Error;
    apispec::TillpodId TillpodPeripheralId = 0;
    std::string Identifier;
    std::string Name;
    TillpodPeripheralStatusENUM Status;
    TillpodPeripheralTypeENUM Type;
};

}  // namespace tillpod::apispec
