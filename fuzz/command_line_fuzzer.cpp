// The program's arguments: the input is cut at NUL bytes into arguments.
#include <vector>

#include "app/command_line.hpp"
#include "fuzz_check.hpp"

using namespace tillpod;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
    std::string_view rest = fuzz::asText(data, size);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        args.emplace_back(rest.substr(0, end));
        // Skips the NUL along with the argument: "a\0\0b" yields "a", "" and "b", while a NUL at
        // the very end adds no empty argument. Without the npos case, end + 1 would wrap to 0 and
        // the loop would never finish.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    const CommandLine parsed = parseCommandLine(args);
    switch (parsed.outcome) {
        // An outcome and its error text must agree: a refusal explains itself.
        case CommandLine::Outcome::Error:
            FUZZ_CHECK(!parsed.error.empty());
            break;
        case CommandLine::Outcome::Help:
        case CommandLine::Outcome::Run:
            FUZZ_CHECK(parsed.error.empty());
            break;
    }
    return 0;
}
