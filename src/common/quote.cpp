#include "common/quote.hpp"

#include "common/strprintf.hpp"

namespace tillpod {

void appendQuoted(std::string& out, const std::string& text) {
    out.push_back('"');
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (byte < 0x20 || byte == 0x7F) {
            out.append(strprintf("\\x%02x", static_cast<unsigned>(byte)));
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
}

std::string quoteText(const std::string& text) {
    std::string out;
    appendQuoted(out, text);
    return out;
}

}  // namespace tillpod
