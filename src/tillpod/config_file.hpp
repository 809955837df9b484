#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/environment.hpp"
#include "common/error.hpp"
#include "tillpod/config.hpp"

namespace tillpod {

// Where the two configuration files live; the working directory by default.
struct ConfigPaths {
    std::string envFile = ".env";
    std::string configFile = "tillpod.conf";
};

// Creates the state file with its initial six lines (id 0, all else empty),
// readable and writable by its owner only. The content appears whole or not at
// all. Failures are logged and returned.
Status CreateConfig(const ConfigPaths& paths = {});

// Replaces the whole content of the existing state file with six lines built
// from the arguments. The file must already exist and be writable; it is never
// created here (see rewriteExistingFile for how it is replaced). Each value is
// written bare, or in single quotes when only that reads back unchanged; a value
// that reads back unchanged neither way refuses the whole write. Failures are
// logged and returned; the old content then stays as it was.
Status WriteConfig(const std::string& deviceIdentifier, const std::string& activationCode,
                   const std::string& tillpodId, const std::string& connectionString,
                   const std::vector<std::string>& peripherals, const std::string& token,
                   const ConfigPaths& paths = {});

// What follows `KEY=` in the file so that the line reads back as exactly
// `value`: the value itself, or the value in single quotes; nothing when neither
// reads back (a line feed, or a value that needs quotes and holds a single quote).
std::optional<std::string> writtenValue(const std::string& key, const std::string& value);

// Loads the env file and then the state file into `environment`, stopping at the
// first that cannot be opened, read or parsed (that outcome is not reported),
// then binds the resulting environment.
Result<Config> loadConfigFiles(Environment& environment, const ConfigPaths& paths = {});

}  // namespace tillpod
