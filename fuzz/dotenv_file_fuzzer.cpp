// A whole `.env` or `tillpod.conf` as the file reader reads it from disk, and
// the binding of what it holds to the configuration record.
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz_check.hpp"
#include "tillpod/config.hpp"
#include "tillpod/dotenv.hpp"

using namespace tillpod;

namespace {

// Every key the binding needs, so that the file's own values decide the outcome.
const EnvMap& completeEnvironment() {
    static const EnvMap env{{kKeyConnectionString, ""}, {kKeyTillpodId, "0"},   {kKeyIdentifier, ""},
                            {kKeyActivationCode, ""},   {kKeyPeripherals, ""}, {kKeyToken, ""},
                            {kKeyCoreApiUrl, "http://127.0.0.1/api"}};
    return env;
}

std::string joined(const std::vector<std::string>& entries) {
    std::string text;
    for (std::size_t i = 0; i < entries.size(); ++i) text += (i > 0 ? "," : "") + entries[i];
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One in-memory file for the whole run, given each input as its content.
    static const int fd = ::memfd_create("tillpod.conf", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::ftruncate(fd, 0) == 0);
    FUZZ_CHECK(::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));

    const std::string_view content = fuzz::asText(data, size);
    auto fromFile = readDotenvFile(path);
    auto fromText = parseDotenv(content);
    FUZZ_CHECK(fromFile.has_value() == fromText.has_value());
    if (!fromText) {
        FUZZ_CHECK(fuzz::isOneShortLine(fromFile.error().message(), 300));
        return 0;
    }
    FUZZ_CHECK(*fromFile == *fromText);

    EnvMap env = completeEnvironment();
    for (const auto& [key, value] : *fromText) env[key] = value;
    auto config = bindConfig(env);
    if (!config) return 0;
    // The peripheral list is cut at every comma and nothing else.
    const std::string& peripherals = env.at(kKeyPeripherals);
    if (!config->Peripherals.empty()) FUZZ_CHECK(joined(config->Peripherals) == peripherals);
    (void)reachabilityHost(*config);
    return 0;
}
