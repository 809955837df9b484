#include "tillpod/config_file.hpp"

#include <iterator>
#include <optional>

#include "common/logger.hpp"
#include "common/strprintf.hpp"
#include "tillpod/dotenv.hpp"
#include "tillpod/file_rewrite.hpp"

namespace tillpod {

namespace {

std::string joinPeripherals(const std::vector<std::string>& peripherals) {
    std::string joined;
    for (std::size_t i = 0; i < peripherals.size(); ++i) {
        if (i > 0) joined.push_back(',');
        joined.append(peripherals[i]);
    }
    return joined;
}

bool readsBackAs(const std::string& key, const std::string& written, const std::string& value) {
    auto parsed = parseDotenv(key + "=" + written + "\n");
    if (!parsed) return false;
    const auto it = parsed->find(key);
    return parsed->size() == 1 && it != parsed->end() && it->second == value;
}

std::string configContent(const std::string& deviceIdentifier, const std::string& activationCode,
                          const std::string& tillpodId, const std::string& connectionString,
                          const std::string& peripherals, const std::string& token) {
    std::string content;
    content += std::string(kKeyIdentifier) + "=" + deviceIdentifier + "\n";
    content += std::string(kKeyActivationCode) + "=" + activationCode + "\n";
    content += std::string(kKeyTillpodId) + "=" + tillpodId + "\n";
    content += std::string(kKeyConnectionString) + "=" + connectionString + "\n";
    content += std::string(kKeyPeripherals) + "=" + peripherals + "\n";
    content += std::string(kKeyToken) + "=" + token + "\n";
    return content;
}

}  // namespace

std::optional<std::string> writtenValue(const std::string& key, const std::string& value) {
    if (value.find('\n') != std::string::npos) return std::nullopt;
    if (readsBackAs(key, value, value)) return value;
    if (value.find('\'') != std::string::npos) return std::nullopt;
    std::string quoted = "'" + value + "'";
    if (readsBackAs(key, quoted, value)) return quoted;
    return std::nullopt;
}

Status CreateConfig(const ConfigPaths& paths) {
    const std::string content = configContent("", "", "0", "", "", "");
    if (auto created = createFileWhole(paths.configFile, content); !created) {
        logPrint(created.error().message());
        return created;
    }
    return {};
}

Status WriteConfig(const std::string& deviceIdentifier, const std::string& activationCode,
                   const std::string& tillpodId, const std::string& connectionString,
                   const std::vector<std::string>& peripherals, const std::string& token,
                   const ConfigPaths& paths) {
    const std::string joined = joinPeripherals(peripherals);
    const std::pair<const char*, const std::string*> values[] = {
        {kKeyIdentifier, &deviceIdentifier}, {kKeyActivationCode, &activationCode},
        {kKeyTillpodId, &tillpodId},         {kKeyConnectionString, &connectionString},
        {kKeyPeripherals, &joined},          {kKeyToken, &token},
    };
    std::string written[std::size(values)];
    for (std::size_t i = 0; i < std::size(values); ++i) {
        const auto& [key, value] = values[i];
        auto encoded = writtenValue(key, *value);
        if (!encoded) {
            Error error(strprintf("refusing to write %s: its value cannot be written so that it reads back unchanged",
                                  key));
            logPrint(error.message());
            return fail(error);
        }
        written[i] = std::move(*encoded);
    }

    const std::string content = configContent(written[0], written[1], written[2], written[3], written[4], written[5]);
    if (auto replaced = rewriteExistingFile(paths.configFile, content); !replaced) {
        logPrint(replaced.error().message());
        return replaced;
    }
    return {};
}

Result<Config> loadConfigFiles(Environment& environment, const ConfigPaths& paths) {
    for (const std::string* file : {&paths.envFile, &paths.configFile}) {
        auto pairs = readDotenvFile(*file);
        if (!pairs) break;
        environment.set(*pairs);
    }
    return bindConfig(*environment.snapshot());
}

}  // namespace tillpod
