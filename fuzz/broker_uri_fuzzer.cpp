// The broker's connection string as the cloud hands it out.
#include "fuzz_check.hpp"
#include "rabbitmq/broker_uri.hpp"

using namespace tillpod;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view uri = fuzz::asText(data, size);
    auto parsed = rabbitmq::parseBrokerUri(uri);
    if (!parsed) {
        // The URI carries the password: error texts are the reader's own words only.
        FUZZ_CHECK(fuzz::isOneShortLine(parsed.error().message(), 100));
        FUZZ_CHECK(parsed.error().message().starts_with("invalid broker URI: "));
        return 0;
    }
    FUZZ_CHECK(!parsed->host.empty());
    FUZZ_CHECK(!parsed->vhost.empty());
    FUZZ_CHECK(uri.find(' ') == std::string_view::npos);
    FUZZ_CHECK(parsed->tls == (uri.size() > 5 && (uri[4] == 's' || uri[4] == 'S')));
    return 0;
}
