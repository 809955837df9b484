#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/environment.hpp"

namespace tillpod::testing {

// The state file's six values at one step of a rewrite loop. Every value
// changes from one step to the next, the file grows and shrinks, and values
// alternate between the bare and the quoted form; the step number is the id.
struct ConfigGeneration {
    std::string identifier;
    std::string activationCode;
    std::string tillpodId;
    std::string connectionString;
    std::vector<std::string> peripherals;
    std::string token;

    static ConfigGeneration number(std::uint32_t n) {
        const std::uint32_t mixed = n * 2654435761u;
        ConfigGeneration g;
        g.identifier = "dev-" + std::to_string(mixed);
        const char* alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
        for (int i = 0; i < 6; ++i) g.activationCode.push_back(alphabet[(mixed >> (5 * i)) % 32]);
        g.tillpodId = std::to_string(n);
        if (n % 3 == 1) g.connectionString = "amqp://till:p$" + std::to_string(n) + "#x@127.0.0.1:5672/%2f";
        if (n % 3 == 2) g.connectionString = "amqp://till:plain" + std::to_string(n) + "@127.0.0.1:5672/%2f";
        for (std::uint32_t i = 0; i < n % 5; ++i) g.peripherals.push_back("0fe6" + std::to_string(8110 + n % 97 + i));
        g.token = std::string(10 + (mixed >> 7) % 400, static_cast<char>('a' + n % 26));
        return g;
    }

    // The pairs the state file holds when it has this content.
    EnvMap pairs() const {
        std::string joined;
        for (std::size_t i = 0; i < peripherals.size(); ++i) joined += (i > 0 ? "," : "") + peripherals[i];
        return {{"TILLPOD_IDENTIFIER", identifier},       {"TILLPOD_ACTIVATION_CODE", activationCode},
                {"TILLPOD_TILLPOD_ID", tillpodId},        {"TILLPOD_CONNECTION_STRING", connectionString},
                {"TILLPOD_PERIPHERALS", joined},          {"TILLPOD_TOKEN", token}};
    }
};

}  // namespace tillpod::testing
