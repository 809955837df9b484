/*
 * Stores HTTP header fields as a list searched linearly without regard to letter case, checks
 * single fields before they are sent, and prepares URLs and statuses for messages. Adding a field
 * does not validate it; that is left to validateHeaderField. describeStatus passes a redirect's
 * location through redactUrl, so both hide passwords by the same rule.
 */
#include "apispec/http.hpp"

#include <algorithm>
#include <cctype>

#include "common/strprintf.hpp"

namespace tillpod::apispec {

namespace {

bool sameName(std::string_view a, std::string_view b) {
    // The size check comes first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// RFC 9110 token characters.
bool isTokenChar(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

void Headers::set(std::string name, std::string value) {
    // Runs before the move, while `name` still holds its text. The new field goes to the end of
    // the list, not to the old position.
    remove(name);
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& field) { return sameName(field.first, name); });
}

std::optional<std::string> Headers::get(std::string_view name) const {
    for (const auto& [fieldName, value] : fields_) {
        if (sameName(fieldName, name)) return value;
    }
    return std::nullopt;
}

std::vector<std::string> Headers::values(std::string_view name) const {
    std::vector<std::string> found;
    for (const auto& [fieldName, value] : fields_) {
        if (sameName(fieldName, name)) found.push_back(value);
    }
    return found;
}

Status validateHeaderField(std::string_view name, std::string_view value) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
        return fail(strprintf("invalid header field name %s", std::string(name).c_str()));
    }
    // The explicit length 3 keeps the NUL in the search set; without it the literal would end
    // there.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        // The value is not quoted: it may be a credential.
        return fail(strprintf("invalid header field value for %s", std::string(name).c_str()));
    }
    return {};
}

std::string describeStatus(const Response& response) {
    constexpr std::size_t kMaxShownLocation = 200;
    std::string text = strprintf("status %d", response.status);
    if (response.status < 300 || response.status > 399) return text;
    const auto location = response.headers.get("Location");
    if (!location) return text + ", a redirect without a location";
    // Redacted before it is shortened: a cut in front of the '@' would leave a password that
    // redactUrl could no longer recognise.
    std::string shown = redactUrl(*location);
    if (shown.size() > kMaxShownLocation) shown = shown.substr(0, kMaxShownLocation) + "...";
    // Keeps control characters, such as line breaks sent by the server, out of the log line.
    for (char& c : shown) c = (c >= 0x20 && c < 0x7f) ? c : '?';
    return text + ", a redirect to " + shown;
}

std::string redactUrl(const std::string& url) {
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) return url;
    const std::size_t authorityStart = schemeEnd + 3;
    std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string::npos) authorityEnd = url.size();
    const std::size_t at = url.rfind('@', authorityEnd - 1);
    if (at == std::string::npos || at < authorityStart) return url;
    const std::size_t colon = url.find(':', authorityStart);
    // A first colon after the '@' belongs to the port, so there is no password.
    if (colon == std::string::npos || colon > at) return url;
    std::string redacted = url.substr(0, colon + 1);
    redacted.append("xxxxx");
    redacted.append(url, at);
    return redacted;
}

}  // namespace tillpod::apispec
