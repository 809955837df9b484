#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace tillpod {

// What an action handler returns: a reply text, which is all that travels back to
// the requester, and an error that stays local.
struct ActionReply {
    std::string text;
    std::optional<Error> error;

    friend bool operator==(const ActionReply&, const ActionReply&) = default;
};

// Turns a request text into a reply.
using ActionHandler = std::function<ActionReply(const std::string& request)>;

}  // namespace tillpod
