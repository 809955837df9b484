/*
 * Walks the arguments left to right into one CommandLine, returning at the first help request or
 * malformed switch, so what follows is not looked at. A repeated -v overrides the earlier one.
 */
#include "app/command_line.hpp"

#include <optional>

namespace tillpod {

namespace {

std::optional<bool> parseBool(const std::string& text) {
    if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") return true;
    if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") {
        return false;
    }
    return std::nullopt;
}

CommandLine failure(std::string message) {
    CommandLine result;
    result.outcome = CommandLine::Outcome::Error;
    result.error = std::move(message);
    return result;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    CommandLine result;
    for (const std::string& arg : args) {
        if (arg.size() < 2 || arg[0] != '-') break;  // first non-switch ends parsing
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            if (arg.size() == 2) break;  // "--" ends parsing
            dashes = 2;
        }
        std::string name = arg.substr(dashes);
        // With the dashes cut, "---v" leaves "-v" and "-=1" leaves "=1"; both are refused.
        if (name.empty() || name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + arg);
        std::optional<std::string> value;
        // Splits at the first '=', copying the value before the name is cut: "v=a=b" gives "a=b",
        // and "v=" an empty value that parseBool refuses.
        if (const std::size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (name != "v") {
            // A value is ignored here, so -h=false still asks for help.
            if (name == "h" || name == "help") {
                result.outcome = CommandLine::Outcome::Help;
                return result;
            }
            return failure("flag provided but not defined: -" + name);
        }
        // A bare -v does not take the next argument as its value: in "-v false", false ends
        // parsing and verbose stays true.
        if (!value) {
            result.verbose = true;
            continue;
        }
        const auto parsed = parseBool(*value);
        if (!parsed) return failure("invalid boolean value \"" + *value + "\" for -v: parse error");
        result.verbose = *parsed;
    }
    return result;
}

std::string usageText(const std::string& programName) {
    return "Usage of " + programName + ":\n  -v\toutput log to stdout\n";
}

}  // namespace tillpod
