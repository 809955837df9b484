// One line of `.env` or `tillpod.conf`, with earlier pairs to expand references from.
#include "fuzz_check.hpp"
#include "tillpod/dotenv.hpp"

using namespace tillpod;

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const EnvMap earlier{{"HOST", "broker.local"}, {"USER", "till"}, {"EMPTY", ""}};
    const std::string_view line = fuzz::asText(data, size);
    auto pair = parseDotenvLine(line, earlier);
    if (!pair) {
        FUZZ_CHECK(fuzz::isOneShortLine(pair.error().message(), 200));
        return 0;
    }
    // Something separated key from value, and the key is trimmed.
    FUZZ_CHECK(line.find_first_of("=:") != std::string_view::npos);
    FUZZ_CHECK(pair->key.empty() || (!isSpace(pair->key.front()) && !isSpace(pair->key.back())));
    return 0;
}
