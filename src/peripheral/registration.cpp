#include "peripheral/registration.hpp"

#include <array>
#include <utility>

#include "apispec/json_codec.hpp"
#include "common/process_exit.hpp"
#include "peripheral/peripheral.hpp"

namespace tillpod {

Result<apispec::Client> NewClient(const std::string& baseUrl, const std::string& token) {
    return apispec::NewClient(baseUrl, {apispec::WithRequestEditorFn(apispec::BearerTokenEditor(token))});
}

std::string getPeripheralType(const std::string& pType) {
    static constexpr std::array<std::pair<const char*, const char*>, 4> kTypes{{
        {"cash_drawer", "CASH_DRAWER"},
        {"barcode_printer", "BARCODE_PRINTER"},
        {"receipt_printer", "RECEIPT_PRINTER"},
        {"regular_printer", "REGULAR_PRINTER"},
    }};
    for (const auto& [indicator, type] : kTypes) {
        if (pType == indicator) return type;
    }
    return "unknown_type";
}

Result<apispec::TillpodPeripheralResponse> Peripheral::RegisterDevice(const Config& config) const {
    if (config.Identifier.empty()) fatal("No device identifier found.");
    // With this one option construction cannot fail.
    auto client = NewClient(config.CoreApiUrl, config.Token);
    if (!client) return fail(client.error());

    apispec::PostTillpodsPeripheralsJSONRequestBody body;
    body.Identifier = GetQueue();
    body.Name = Name;  // always present: "name" is sent even when empty
    body.Type = getPeripheralType(TypeIndicator);

    auto response = client->PostTillpodsPeripherals(apispec::Background(), config.TillpodId, body);
    if (!response) return fail(response.error());
    // The caller records a peripheral as registered for good when this returns no
    // error, so an answer the cloud gives to refuse the registration must not pass.
    if (apispec::isFailureStatus(response->status)) {
        return fail("peripheral registration refused with " + apispec::describeStatus(*response));
    }
    return apispec::decodeTillpodPeripheralResponse(*response);
}

}  // namespace tillpod
