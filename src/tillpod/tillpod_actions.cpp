#include "tillpod/tillpod_actions.hpp"

#include "common/log_text.hpp"
#include "common/logger.hpp"
#include "common/strprintf.hpp"

namespace tillpod {

ActionReply Action(const std::string& arg) {
    // Anyone who can publish to the queue chooses these bytes.
    logPrint(loggableText(arg));
    if (arg == "version") return {kVersion, std::nullopt};
    return {"unknown action", std::nullopt};
}

std::string GetQueue(const Config& config) { return strprintf("%d-main", static_cast<int>(config.TillpodId)); }

}  // namespace tillpod
