/*
 * Turns the map of environment variables into a Config and finds the host name in a URL.
 * bindConfig looks up one key after another and returns at the first failure, so the caller gets a
 * full Config or one error. Two values are converted on the way: parseTillpodId turns the id into
 * a number and splitPeripherals cuts the peripheral list. The other values are copied as they
 * stand. All functions here work on their arguments alone and share no state.
 */
#include "tillpod/config.hpp"

#include <limits>

#include "common/strprintf.hpp"

namespace tillpod {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Letters give 10 to 35, whatever the base. The 99 for other characters lies above every base in
// use, so the caller's one test `d >= base` rejects both foreign characters and digits too large
// for the base.
int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    return 99;
}

// Only an absent key fails. A key that is present with an empty value passes, which lets a freshly
// created state file bind although most of its values are empty.
Result<std::string> requireKey(const EnvMap& env, const char* key) {
    const auto it = env.find(key);
    if (it == env.end()) return fail(strprintf("required key %s missing value", key));
    return it->second;
}

Error conversionError(const char* key, const char* field, const std::string& value, const char* type,
                      const Error& reason) {
    return Error(strprintf("assigning %s to %s: converting '%s' to type %s. details: %s", key, field,
                           value.c_str(), type, reason.message().c_str()));
}

}  // namespace

Result<TillpodId> parseTillpodId(const std::string& text) {
    std::string_view s(text);
    if (s.empty()) return fail("invalid syntax");
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    bool prefixSeen = false;  // a prefix counts as a digit for underscore placement
    // The sign is already gone, so "-0x10" is read as base 16 and gives -16. A prefix alone, such
    // as "0x", leaves no digits and fails after the loop.
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'x' || lower(s[1]) == 'o' || lower(s[1]) == 'b')) {
        base = lower(s[1]) == 'x' ? 16 : lower(s[1]) == 'o' ? 8 : 2;
        s.remove_prefix(2);
        prefixSeen = true;
    } else if (s.size() >= 1 && s[0] == '0') {
        // The 0 stays in the text and goes through the loop: "0" gives 0, "010" gives 8, and "08"
        // is invalid because 8 is no octal digit.
        base = 8;  // a bare leading 0 means octal; the 0 itself is a digit
    }
    // The minimum is widened to 64 bits before it is negated, since 2147483648 does not fit 32
    // bits. Negative ids may thus reach one further than positive ones.
    const std::int64_t limit = negative ? -static_cast<std::int64_t>(std::numeric_limits<TillpodId>::min())
                                        : std::numeric_limits<TillpodId>::max();
    std::int64_t value = 0;
    bool lastWasDigit = prefixSeen;
    bool anyDigit = false;
    bool lastWasUnderscore = false;
    bool outOfRange = false;
    for (const char c : s) {
        if (c == '_') {
            // An underscore needs a digit or a base prefix right before it: "1_000" and "0x_1f"
            // pass, "_1" and "1__0" do not. One at the end is caught after the loop.
            if (!lastWasDigit) return fail("invalid syntax");
            lastWasDigit = false;
            lastWasUnderscore = true;
            continue;
        }
        const int d = digitValue(c);
        if (d >= base) return fail("invalid syntax");
        lastWasDigit = true;
        lastWasUnderscore = false;
        anyDigit = true;
        // Once the limit is passed the value stops growing, so the 64-bit product cannot overflow.
        // The scan still goes on, because a bad character further along must win: "99999999999x"
        // is invalid syntax, not out of range.
        if (!outOfRange) {
            value = value * base + d;
            if (value > limit) outOfRange = true;
        }
    }
    if (!anyDigit || lastWasUnderscore) return fail("invalid syntax");
    if (outOfRange) return fail("value out of range");
    return static_cast<TillpodId>(negative ? -value : value);
}

std::vector<std::string> splitPeripherals(const std::string& text) {
    bool blank = true;
    for (const char c : text) blank = blank && isSpace(c);
    if (blank) return {};
    std::vector<std::string> entries;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // The piece after the last comma is added even when empty: "a, b," gives "a", " b" and "".
        entries.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return entries;
}

Result<Config> bindConfig(const EnvMap& env) {
    Config config;
    auto connection = requireKey(env, kKeyConnectionString);
    if (!connection) return fail(connection.error());
    config.ConnectionString = *connection;

    auto idText = requireKey(env, kKeyTillpodId);
    if (!idText) return fail(idText.error());
    auto id = parseTillpodId(*idText);
    if (!id) return fail(conversionError(kKeyTillpodId, "TillpodId", *idText, "int32", id.error()));
    config.TillpodId = *id;

    auto identifier = requireKey(env, kKeyIdentifier);
    if (!identifier) return fail(identifier.error());
    config.Identifier = *identifier;

    auto activationCode = requireKey(env, kKeyActivationCode);
    if (!activationCode) return fail(activationCode.error());
    config.ActivationCode = *activationCode;

    auto peripherals = requireKey(env, kKeyPeripherals);
    if (!peripherals) return fail(peripherals.error());
    config.Peripherals = splitPeripherals(*peripherals);

    auto token = requireKey(env, kKeyToken);
    if (!token) return fail(token.error());
    config.Token = *token;

    auto coreApiUrl = requireKey(env, kKeyCoreApiUrl);
    if (!coreApiUrl) return fail(coreApiUrl.error());
    config.CoreApiUrl = *coreApiUrl;

    // An absent key is no error here. The field then stays empty, and reachabilityHost falls back
    // to the URL.
    if (const auto it = env.find(kKeyReachabilityHost); it != env.end()) config.ReachabilityHost = it->second;
    return config;
}

std::string hostOfUrl(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    std::string_view rest = std::string_view(url).substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    // A bracketed IPv6 address holds colons itself, so it is handled before the cut at the port.
    // For "[::1]:8443" the bracket closes at index 4, and the three characters from index 1 are
    // "::1".
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return {};
        return std::string(rest.substr(1, close - 1));
    }
    return std::string(rest.substr(0, rest.find(':')));
}

std::string reachabilityHost(const Config& config) {
    if (!config.ReachabilityHost.empty()) return config.ReachabilityHost;
    return hostOfUrl(config.CoreApiUrl);
}

}  // namespace tillpod
