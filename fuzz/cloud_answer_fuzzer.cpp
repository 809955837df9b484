// An answer from the cloud, decoded into each of the three answer records. The
// input is the body; its length picks the status, and its first line stands as
// the Location header (which a redirect's error text shows).
#include <array>

#include "apispec/json_codec.hpp"
#include "fuzz_check.hpp"

using namespace tillpod;
using namespace tillpod::apispec;

namespace {

// Decoded texts are stored in tillpod.conf and sent back to the cloud: they
// must be well-formed UTF-8 whatever bytes the answer held.
bool isUtf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if (c < low || c > high) return false;
            low = 0x80;
            high = 0xBF;
        }
        i += length;
    }
    return true;
}

// A failed decode is logged: one short line of the decoder's own words, which
// never quote the answer (it may carry credentials).
void checkError(const Error& error, const char* record) {
    FUZZ_CHECK(fuzz::isOneShortLine(error.message(), 450));
    FUZZ_CHECK(error.message().starts_with(std::string("decoding ") + record + ": "));
}

apispec::Response answerOf(std::string_view body) {
    static constexpr std::array<int, 5> kStatuses{200, 307, 400, 500, 302};
    apispec::Response response;
    response.status = kStatuses[body.size() % kStatuses.size()];
    response.body = std::string(body);
    // The sender hands on header values without their line ends.
    const std::string_view firstLine = body.substr(0, body.find_first_of("\r\n"));
    if (!firstLine.empty()) response.headers.add("Location", std::string(firstLine));
    return response;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const apispec::Response answer = answerOf(fuzz::asText(data, size));

    if (auto registration = decodeTillpodAutoRegisterResponse(answer)) {
        FUZZ_CHECK(isUtf8(registration->ActivationCode) && isUtf8(registration->DeviceIdentifier));
    } else {
        checkError(registration.error(), "TillpodAutoRegisterResponse");
    }

    if (auto token = decodeTillpodTokenResponse(answer)) {
        FUZZ_CHECK(isUtf8(token->ConnectionString) && isUtf8(token->TillpodToken));
        FUZZ_CHECK(!token->Error || isUtf8(*token->Error));
        // What the next request sends back must encode.
        PostTillpodsTokenJSONRequestBody next;
        next.DeviceIdentifier = token->TillpodToken;
        FUZZ_CHECK(encodeJson(next).has_value());
    } else {
        checkError(token.error(), "TillpodTokenResponse");
    }

    if (auto peripheral = decodeTillpodPeripheralResponse(answer)) {
        FUZZ_CHECK(isUtf8(peripheral->Identifier) && isUtf8(peripheral->Name) && isUtf8(peripheral->Status) &&
                   isUtf8(peripheral->Type));
        FUZZ_CHECK(!peripheral->Error || isUtf8(*peripheral->Error));
        PostTillpodsPeripheralsJSONRequestBody next;
        next.Identifier = peripheral->Identifier;
        next.Name = peripheral->Name;
        next.Type = peripheral->Type;
        FUZZ_CHECK(encodeJson(next).has_value());
    } else {
        checkError(peripheral.error(), "TillpodPeripheralResponse");
    }
    return 0;
}
