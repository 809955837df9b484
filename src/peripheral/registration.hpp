#pragma once

#include <string>

#include "apispec/client.hpp"
#include "common/error.hpp"

namespace tillpod {

// An API client whose every request carries "Authorization: Bearer <token>".
Result<apispec::Client> NewClient(const std::string& baseUrl, const std::string& token);

// The API's peripheral type for a type indicator ("cash_drawer" gives
// "CASH_DRAWER"); anything unknown, letter case included, gives "unknown_type".
std::string getPeripheralType(const std::string& pType);

}  // namespace tillpod
