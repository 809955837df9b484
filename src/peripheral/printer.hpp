#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tillpod::printing {

// Longest time one run of the spooler's submit command may take. A wedged
// spooler must not hold a printer's queue server for ever.
inline constexpr int kSubmitTimeoutSeconds = 60;

// Decodes hexadecimal text (either letter case) into bytes; nothing for text of
// odd length or with a character that is not a hexadecimal digit.
std::optional<std::string> decodeHex(std::string_view text);

// Removes a job file; a failure is logged as "unable to remove tmp print file"
// followed by the error's text, as two entries.
void removeFile(const std::string& fileName);

}  // namespace tillpod::printing
