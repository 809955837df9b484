/*
 * Checks how any text becomes one printable log line: short printable text stays as it is, and
 * other text is quoted, escaped, cut if long and followed by its size.
 */
#include "common/log_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tillpod {
namespace {

TEST(LoggableText, KeepsAShortPrintableLineAndEscapesAndCutsTheRest) {
    std::string receipt = "\x1b@Receipt\n";
    receipt.append(2048 - receipt.size(), 'x');
    // Sizes and the cut count raw bytes, before escaping. The forged entry keeps 3 + 20 + 9 = 32
    // of its 47 bytes, although "\n" then takes two characters. The dots appear only after a cut.
    const struct {
        const char* name;
        std::string text;
        std::string logged;
    } cases[] = {
        {"a command", "version", "version"},
        {"empty", "", ""},
        {"printable up to the limit", std::string(kLoggedAsIsMax, 'a'), std::string(kLoggedAsIsMax, 'a')},
        {"printable past the limit", std::string(kLoggedAsIsMax + 1, 'a'),
         "\"" + std::string(kLoggedPrefix, 'a') + "\"... (121 bytes)"},
        {"a trailing line feed", "version\n", "\"version\\n\" (8 bytes)"},
        {"a forged second entry", "ok\n2026/12/16 10:00:00 Shutting down Tillpod...",
         "\"ok\\n2026/12/16 10:00:00 Shutting \"... (47 bytes)"},
        {"binary print data", receipt, "\"\\x1b@Receipt\\nxxxxxxxxxxxxxxxxxxxxxx\"... (2048 bytes)"},
        {"quotes and backslashes once escaping", "\"a\\b\"\t\r", "\"\\\"a\\\\b\\\"\\t\\r\" (7 bytes)"},
        {"bytes outside ASCII", "\xc3\xa5" "bn\x7f", "\"\\xc3\\xa5bn\\x7f\" (5 bytes)"},
        {"a NUL byte", std::string("ver\0sion", 8), "\"ver\\x00sion\" (8 bytes)"},
    };
    for (const auto& [name, text, logged] : cases) {
        const std::string out = loggableText(text);
        EXPECT_EQ(out, logged) << name;
        // Checked apart from the expected text, so a row that wrongly expects a control byte fails
        // too.
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](char ch) { return ch >= 0x20 && ch <= 0x7E; }))
            << name << ": the entry must stay one printable line";
    }
}

}  // namespace
}  // namespace tillpod
