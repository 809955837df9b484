#pragma once

namespace tillpod {

// The value of one hexadecimal digit (either case), or -1 for any other character.
constexpr int hexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

}  // namespace tillpod
