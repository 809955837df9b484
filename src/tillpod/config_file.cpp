/*
 * Writes the state file and loads the configuration back from disk. Both writers build the whole
 * text in memory through configContent and touch the file only when every value could be written.
 * Whether a value can be written is decided by running it through parseDotenv, the parser that
 * loading uses too, so the two sides agree on quoting. Loading puts the pairs of both files into
 * the environment and leaves the checks to bindConfig.
 */
#include "tillpod/config_file.hpp"

#include <optional>
#include <utility>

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

// The line is parsed on its own, with no earlier pairs, so a reference such as `$B` expands to
// nothing and the comparison fails. That is how "a$B" comes to be quoted; "a#b" and " a" fail the
// bare form as well.
bool readsBackAs(const std::string& key, const std::string& written, const std::string& value) {
    auto parsed = parseDotenv(key + "=" + written + "\n");
    if (!parsed) return false;
    const auto it = parsed->find(key);
    return parsed->size() == 1 && it != parsed->end() && it->second == value;
}

}  // namespace

std::optional<std::string> writtenValue(const std::string& key, const std::string& value) {
    // The parser cuts lines before it looks at quotes, so neither form can hold a line feed.
    if (value.find('\n') != std::string::npos) return std::nullopt;
    if (readsBackAs(key, value, value)) return value;
    // A value with a single quote is written bare or not at all: "it's" has already passed above,
    // while "it's $B" ends here.
    if (value.find('\'') != std::string::npos) return std::nullopt;
    std::string quoted = "'" + value + "'";
    if (readsBackAs(key, quoted, value)) return quoted;
    return std::nullopt;
}

namespace {

// The six lines of the file, each value written so that it reads back unchanged.
Result<std::string> configContent(const std::string& deviceIdentifier, const std::string& activationCode,
                                  const std::string& tillpodId, const std::string& connectionString,
                                  const std::string& peripherals, const std::string& token) {
    // This array sets the order of the lines in the file. Loading finds values by key and does not
    // depend on it.
    const std::pair<const char*, const std::string*> lines[] = {
        {kKeyIdentifier, &deviceIdentifier}, {kKeyActivationCode, &activationCode},
        {kKeyTillpodId, &tillpodId},         {kKeyConnectionString, &connectionString},
        {kKeyPeripherals, &peripherals},     {kKeyToken, &token},
    };
    std::string content;
    for (const auto& [key, value] : lines) {
        const auto written = writtenValue(key, *value);
        if (!written) {
            return fail(strprintf("refusing to write %s: its value cannot be written so that it reads back unchanged",
                                  key));
        }
        content += std::string(key) + "=" + *written + "\n";
    }
    return content;
}

}  // namespace

Status CreateConfig(const ConfigPaths& paths) {
    // The id starts as "0" because parseTillpodId rejects empty text, which would make the new
    // file fail to bind.
    auto content = configContent("", "", "0", "", "", "");
    Status created = content ? createFileWhole(paths.configFile, *content) : fail(content.error());
    if (!created) logPrint(created.error().message());
    return created;
}

Status WriteConfig(const std::string& deviceIdentifier, const std::string& activationCode,
                   const std::string& tillpodId, const std::string& connectionString,
                   const std::vector<std::string>& peripherals, const std::string& token,
                   const ConfigPaths& paths) {
    auto content = configContent(deviceIdentifier, activationCode, tillpodId, connectionString,
                                 joinPeripherals(peripherals), token);
    Status replaced = content ? rewriteExistingFile(paths.configFile, *content) : fail(content.error());
    if (!replaced) logPrint(replaced.error().message());
    return replaced;
}

Result<Config> loadConfigFiles(Environment& environment, const ConfigPaths& paths) {
    for (const std::string* file : {&paths.envFile, &paths.configFile}) {
        auto pairs = readDotenvFile(*file);
        // When the env file fails, the state file is not tried either. Pairs set so far stay and
        // binding still runs, so the caller sees a missing key rather than the file error. Each
        // file is parsed by itself: a reference in the state file does not find names from the env
        // file.
        if (!pairs) break;
        environment.set(*pairs);
    }
    return bindConfig(*environment.snapshot());
}

}  // namespace tillpod
