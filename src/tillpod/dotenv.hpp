#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/environment.hpp"
#include "common/error.hpp"

namespace tillpod {

// Reading rules of the dotenv form used by `.env` and `tillpod.conf`.

// Longest line a file may hold, a trailing carriage return included.
inline constexpr std::size_t kMaxDotenvLineLength = 65535;
// Longest value once its references are expanded: no longer than a line could
// hold it. A longer one fails its line, as an over-long line does.
inline constexpr std::size_t kMaxDotenvValueLength = kMaxDotenvLineLength;

struct DotenvPair {
    std::string key;
    std::string value;
};

// Parses one non-blank, non-comment line. `earlier` holds the pairs of the same
// file parsed so far, which `$NAME` / `${NAME}` references expand from. Fails for
// a line that has neither "=" nor ":", and for a value that references expand
// beyond kMaxDotenvValueLength.
Result<DotenvPair> parseDotenvLine(std::string_view line, const EnvMap& earlier);

// Parses a whole file's content. Any bad line fails the whole file.
Result<EnvMap> parseDotenv(std::string_view content);

// Reads and parses a file; an error when it cannot be opened, read or parsed.
Result<EnvMap> readDotenvFile(const std::string& path);

}  // namespace tillpod
