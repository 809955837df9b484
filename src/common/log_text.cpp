/*
 * Makes outside text fit for a one-line log entry, either unchanged or quoted, escaped, cut and
 * followed by its full length.
 */
#include "common/log_text.hpp"

#include <algorithm>

#include "common/strprintf.hpp"

namespace tillpod {

namespace {

// Bytes from 0x80 up fail either way: negative where char is signed, above 0x7E where it is not.
bool printable(char ch) { return ch >= 0x20 && ch <= 0x7E; }

void appendEscaped(std::string& out, char ch) {
    switch (ch) {
        case '"':
        case '\\':
            out.push_back('\\');
            out.push_back(ch);
            return;
        case '\n':
            out.append("\\n");
            return;
        case '\r':
            out.append("\\r");
            return;
        case '\t':
            out.append("\\t");
            return;
        default:
            if (printable(ch)) {
                out.push_back(ch);
            } else {
                // Without the unsigned char step, a signed 0xFF would print as \xffffffff instead
                // of \xff.
                out.append(strprintf("\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(ch))));
            }
    }
}

}  // namespace

std::string loggableText(std::string_view text) {
    if (text.size() <= kLoggedAsIsMax && std::all_of(text.begin(), text.end(), printable)) return std::string(text);
    // Cut before escaping, so 32 NUL bytes become 128 characters between the quotes.
    const std::string_view shown = text.substr(0, kLoggedPrefix);
    std::string out = "\"";
    for (const char ch : shown) appendEscaped(out, ch);
    out.push_back('"');
    if (shown.size() < text.size()) out.append("...");
    out.append(strprintf(" (%zu bytes)", text.size()));
    return out;
}

}  // namespace tillpod
