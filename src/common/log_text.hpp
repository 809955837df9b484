#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tillpod {

// Outside text as it may appear in a log entry. A short printable line (ASCII
// 0x20 to 0x7E, at most kLoggedAsIsMax bytes) is kept as it is. Anything else,
// such as binary print data or text holding line breaks, appears in double
// quotes with every byte outside printable ASCII escaped, cut to its first
// kLoggedPrefix bytes, followed by its length: "\x1b@Receipt\n"... (2048 bytes).
// The entry therefore stays one line whatever the text holds.
std::string loggableText(std::string_view text);

inline constexpr std::size_t kLoggedAsIsMax = 120;
inline constexpr std::size_t kLoggedPrefix = 32;

}  // namespace tillpod
