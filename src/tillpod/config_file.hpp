#pragma once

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
// created here. The new content is written to a new file beside it, synced and
// renamed over it, so a power loss leaves either the old or the new content.
// A value that would not read back unchanged refuses the whole write. Failures
// are logged and returned; the old file then stays as it was.
Status WriteConfig(const std::string& deviceIdentifier, const std::string& activationCode,
                   const std::string& tillpodId, const std::string& connectionString,
                   const std::vector<std::string>& peripherals, const std::string& token,
                   const ConfigPaths& paths = {});

// True when `KEY=value`, written bare, reads back as exactly `value`.
bool valueReadsBack(const std::string& key, const std::string& value);

// Loads the env file and then the state file into `environment`, stopping at the
// first that cannot be opened, read or parsed (that outcome is not reported),
// then binds the resulting environment.
Result<Config> loadConfigFiles(Environment& environment, const ConfigPaths& paths = {});

}  // namespace tillpod
