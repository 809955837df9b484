#pragma once

#include <cstdarg>
#include <string>

namespace tillpod {

// printf-style formatting into a std::string. The program's fixed texts are
// printf formats ("%s: %s", "%d-%s-%s"), and g++ 12 has no std::format.
std::string strprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vstrprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace tillpod
