#pragma once

#include <string>

namespace tillpod {

// The text in double quotes, with quotes, backslashes and control characters
// escaped: outside texts (device properties, ids) that go into log lines and
// errors stay on one line and cannot forge another.
std::string quoteText(const std::string& text);
void appendQuoted(std::string& out, const std::string& text);

}  // namespace tillpod
