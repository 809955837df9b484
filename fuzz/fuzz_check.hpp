#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// A property that every input must keep. A broken one stops the fuzzer as a
// crash would, and libFuzzer saves the input that broke it.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace tillpod::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Error texts end up in log lines: one line each, and short enough to read.
inline bool isOneShortLine(const std::string& text, std::size_t limit) {
    return !text.empty() && text.size() <= limit && text.find('\n') == std::string::npos &&
           text.find('\r') == std::string::npos;
}

}  // namespace tillpod::fuzz
