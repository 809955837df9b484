#include "apispec/json_codec.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/strprintf.hpp"

namespace tillpod::apispec {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

template <class Json>
Result<std::string> dumpCompact(const Json& value) {
    try {
        return value.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return fail(strprintf("encoding request body: %s", e.what()));
    }
}

// Reads one object's keys into a record, remembering the first error. Values are
// never quoted in error texts: an answer may carry credentials.
class ObjectReader {
public:
    ObjectReader(const json& object, const char* record) : object_(object), record_(record) {}

    void string(const char* key, std::string& field) {
        const json* value = find(key);
        if (value == nullptr) return;
        if (!value->is_string()) return wrongType(key, *value, "a string");
        field = value->get<std::string>();
    }

    void optionalString(const char* key, std::optional<std::string>& field) {
        const json* value = find(key);
        if (value == nullptr) return;
        if (!value->is_string()) return wrongType(key, *value, "a string");
        field = value->get<std::string>();
    }

    // A key whose value is used when it is a string and ignored otherwise.
    void stringIfAny(const char* key, std::optional<std::string>& field) {
        const json* value = find(key);
        if (value != nullptr && value->is_string()) field = value->get<std::string>();
    }

    void int32(const char* key, std::int32_t& field) {
        const json* value = find(key);
        if (value == nullptr) return;
        if (!value->is_number()) return wrongType(key, *value, "a number");
        constexpr std::int64_t lowest = std::numeric_limits<std::int32_t>::min();
        constexpr std::int64_t highest = std::numeric_limits<std::int32_t>::max();
        // Whole numbers written without fraction or exponent only, as for any integer field.
        bool fits = false;
        if (value->is_number_unsigned()) {
            fits = value->get<std::uint64_t>() <= static_cast<std::uint64_t>(highest);
        } else if (value->is_number_integer()) {
            const auto number = value->get<std::int64_t>();
            fits = number >= lowest && number <= highest;
        }
        if (!fits) {
            error_ = Error(strprintf("decoding %s: \"%s\" must be a whole number in the signed 32-bit range",
                                     record_, key));
            return;
        }
        field = static_cast<std::int32_t>(value->get<std::int64_t>());
    }

    Status status() const { return error_ ? Status(fail(*error_)) : Status(); }

private:
    // The key's value, or null when the key is missing, null, or an earlier key failed.
    const json* find(const char* key) const {
        if (error_) return nullptr;
        const auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) return nullptr;
        return &*it;
    }

    void wrongType(const char* key, const json& value, const char* expected) {
        error_ = Error(strprintf("decoding %s: \"%s\" must be %s, not %s", record_, key, expected, value.type_name()));
    }

    const json& object_;
    const char* record_;
    std::optional<Error> error_;
};

// The length of the well-formed UTF-8 sequence at the start of `text`, or, when
// it is ill-formed, the length of its maximal ill-formed start (at least 1),
// negated.
int utf8SequenceLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    int continuations = 0;
    unsigned char low = 0x80;  // range of the first continuation byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuations = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuations = 2;
        if (lead == 0xE0) low = 0xA0;  // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuations = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return -1;
    }
    for (int i = 1; i <= continuations; ++i) {
        const std::size_t at = static_cast<std::size_t>(i);
        if (at >= text.size() || byte(at) < low || byte(at) > high) return -i;
        low = 0x80;
        high = 0xBF;
    }
    return continuations + 1;
}

// The UTF-16 code unit of a "\uXXXX" escape at the start of `text`, if it is one.
std::optional<unsigned> escapedCodeUnit(std::string_view text) {
    if (text.size() < 6 || text[0] != '\\' || text[1] != 'u') return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = 2; i < 6; ++i) {
        const char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        unit = unit * 16 + digit;
    }
    return unit;
}

// Answer text as a tolerant decoder reads it: every ill-formed UTF-8 sequence,
// and every escaped UTF-16 surrogate without its partner, becomes U+FFFD. So
// stray bytes in a key the records ignore do not make the whole answer unusable.
std::string tolerantJsonText(std::string_view body) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(body.size());
    bool inString = false;
    while (!body.empty()) {
        const char c = body.front();
        if (inString && c == '\\') {
            const auto unit = escapedCodeUnit(body);
            if (unit && *unit >= 0xD800 && *unit <= 0xDFFF) {
                const auto next = escapedCodeUnit(body.substr(6));
                if (*unit <= 0xDBFF && next && *next >= 0xDC00 && *next <= 0xDFFF) {
                    out.append(body.substr(0, 12));
                    body.remove_prefix(12);
                } else {
                    out.append("\\uFFFD");
                    body.remove_prefix(6);
                }
                continue;
            }
            // Any other escape: the backslash and an ASCII character after it.
            out.push_back(c);
            body.remove_prefix(1);
            if (!body.empty() && static_cast<unsigned char>(body.front()) < 0x80) {
                out.push_back(body.front());
                body.remove_prefix(1);
            }
            continue;
        }
        if (c == '"') inString = !inString;
        const int length = utf8SequenceLength(body);
        if (length > 0) {
            out.append(body.substr(0, static_cast<std::size_t>(length)));
            body.remove_prefix(static_cast<std::size_t>(length));
        } else {
            out.append(kReplacement);
            body.remove_prefix(static_cast<std::size_t>(-length));
        }
    }
    return out;
}

// Parses the body as one JSON value. Ok(nullptr-json) stands for a body that is
// JSON null: the caller keeps the empty record.
Result<json> parseObject(std::string_view body, const char* record) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return fail(strprintf("decoding %s: empty body", record));
    }
    json value;
    try {
        value = json::parse(tolerantJsonText(body));
    } catch (const json::parse_error& e) {
        // Only the position: the library's message quotes the text around it.
        return fail(strprintf("decoding %s: body is not valid JSON (error at byte %zu)", record, e.byte));
    } catch (const std::exception&) {
        return fail(strprintf("decoding %s: body is not valid JSON", record));
    }
    if (!value.is_object() && !value.is_null()) {
        return fail(strprintf("decoding %s: body must be a JSON object, not %s", record, value.type_name()));
    }
    return value;
}

template <class Record>
Result<Record> decodeWith(std::string_view body, const char* name, void (*read)(ObjectReader&, Record&)) {
    auto parsed = parseObject(body, name);
    if (!parsed) return fail(parsed.error());
    Record record;
    if (parsed->is_null()) return record;
    ObjectReader reader(*parsed, name);
    read(reader, record);
    if (auto ok = reader.status(); !ok) return fail(ok.error());
    return record;
}

template <class Record>
Result<Record> decodeResponse(const Response& response, Result<Record> (*decode)(std::string_view)) {
    if (response.bodyError) return fail(*response.bodyError);
    auto decoded = decode(response.body);
    // An error page or a redirect: its status says more than the body's syntax.
    if (!decoded && isFailureStatus(response.status)) {
        return fail(Error(decoded.error().message() + " (an answer of " + describeStatus(response) + ")"));
    }
    return decoded;
}

}  // namespace

Result<std::string> encodeJson(const PostTillpodsJSONRequestBody& body) { return dumpCompact(json(body)); }

Result<std::string> encodeJson(const PostTillpodsTokenJSONRequestBody& body) {
    ordered_json object = ordered_json::object();
    object["deviceIdentifier"] = body.DeviceIdentifier;
    return dumpCompact(object);
}

Result<std::string> encodeJson(const PostTillpodsPeripheralsJSONRequestBody& body) {
    ordered_json object = ordered_json::object();
    object["identifier"] = body.Identifier;
    if (body.Name) object["name"] = *body.Name;
    object["type"] = body.Type;
    return dumpCompact(object);
}

Result<TillpodAutoRegisterResponse> decodeTillpodAutoRegisterResponse(std::string_view body) {
    return decodeWith<TillpodAutoRegisterResponse>(body, "TillpodAutoRegisterResponse", [](ObjectReader& r, TillpodAutoRegisterResponse& out) {
        r.string("activationCode", out.ActivationCode);
        r.string("deviceIdentifier", out.DeviceIdentifier);
        r.int32("tillpodId", out.TillpodId);
    });
}

Result<TillpodTokenResponse> decodeTillpodTokenResponse(std::string_view body) {
    return decodeWith<TillpodTokenResponse>(body, "TillpodTokenResponse", [](ObjectReader& r, TillpodTokenResponse& out) {
        r.string("connectionString", out.ConnectionString);
        r.int32("tillpodId", out.TillpodId);
        r.string("tillpodToken", out.TillpodToken);
        r.stringIfAny("error", out.Error);
    });
}

Result<TillpodPeripheralResponse> decodeTillpodPeripheralResponse(std::string_view body) {
    return decodeWith<TillpodPeripheralResponse>(body, "TillpodPeripheralResponse", [](ObjectReader& r, TillpodPeripheralResponse& out) {
        r.optionalString("error", out.Error);
        r.int32("tillpodPeripheralId", out.TillpodPeripheralId);
        r.string("identifier", out.Identifier);
        r.string("name", out.Name);
        r.string("status", out.Status);
        r.string("type", out.Type);
    });
}

Result<TillpodAutoRegisterResponse> decodeTillpodAutoRegisterResponse(const Response& response) {
    return decodeResponse<TillpodAutoRegisterResponse>(response, &decodeTillpodAutoRegisterResponse);
}

Result<TillpodTokenResponse> decodeTillpodTokenResponse(const Response& response) {
    return decodeResponse<TillpodTokenResponse>(response, &decodeTillpodTokenResponse);
}

Result<TillpodPeripheralResponse> decodeTillpodPeripheralResponse(const Response& response) {
    return decodeResponse<TillpodPeripheralResponse>(response, &decodeTillpodPeripheralResponse);
}

}  // namespace tillpod::apispec
