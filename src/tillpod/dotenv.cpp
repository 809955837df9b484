/*
 * Parses files of `KEY=VALUE` or `KEY: VALUE` lines into a map. readDotenvFile reads the whole
 * file, parseDotenv cuts it into lines, and parseDotenvLine drops the note, finds the separator
 * and hands the two sides to parseKey and parseValue. The map being filled is also the source for
 * `$NAME` references, so a value can refer only to lines above it in the same content, and line
 * order matters. The first bad line fails the whole parse, with its number in the error.
 */
#include "tillpod/dotenv.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/strprintf.hpp"
#include "common/unique_fd.hpp"

namespace tillpod {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Unlike trimSpace this removes spaces only, so a tab at either end of a value is kept.
std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

std::size_t countChar(std::string_view s, char c) {
    std::size_t n = 0;
    for (const char ch : s) n += ch == c;
    return n;
}

// A note after "#" is dropped, unless the "#" lies between the two quote marks of
// a quoted value (the marks then sit in different segments).
std::string stripComment(std::string_view line) {
    if (line.find('#') == std::string_view::npos) return std::string(line);
    std::string result;
    bool quoteOpen = false;
    bool first = true;
    bool anyKept = false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t hash = line.find('#', start);
        const std::string_view segment =
            line.substr(start, hash == std::string_view::npos ? std::string_view::npos : hash - start);
        bool keep;
        // Exactly one mark of a kind means a quoted value opens or closes in this segment. In
        // `A="x#y" # note` the segments `A="x` and `y" ` hold one mark each and are kept, while `
        // note` holds none and is dropped. With two marks, as in `A="x" # note`, the value is
        // complete and the state stays closed.
        if (countChar(segment, '"') == 1 || countChar(segment, '\'') == 1) {
            keep = true;
            quoteOpen = !quoteOpen;
        } else {
            keep = first || quoteOpen;
        }
        if (keep) {
            // The split took the "#" away, so it is put back between two kept segments.
            if (anyKept) result.push_back('#');
            result.append(segment);
            anyKept = true;
        }
        first = false;
        if (hash == std::string_view::npos) break;
        start = hash + 1;
    }
    return result;
}

// Lower-case letters end a name: with A=1, `$Ab` gives `1b`, and `$a` stays as written because its
// name is empty.
bool isNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Expands `\$...`, `$NAME`, `${NAME}`, `$(NAME` references from `earlier`. A
// value may not grow beyond the longest line: each line can double what the
// earlier ones hold ("A=$A$A"), so a few dozen lines would fill any memory.
Result<std::string> expandReferences(std::string_view value, const EnvMap& earlier) {
    const auto tooLong = [] {
        return fail(strprintf("value longer than %zu bytes once its references are expanded", kMaxDotenvValueLength));
    };
    std::string out;
    std::size_t i = 0;
    while (i < value.size()) {
        // Checked at the start of each round, this also ensures that the subtraction from the
        // limit further down cannot wrap below zero.
        if (out.size() > kMaxDotenvValueLength) return tooLong();
        std::size_t j = i;
        const bool escaped = value[j] == '\\' && j + 1 < value.size() && value[j + 1] == '$';
        if (escaped) ++j;
        if (value[j] != '$') {
            out.push_back(value[i]);
            ++i;
            continue;
        }
        const std::size_t dollar = j++;
        if (j < value.size() && value[j] == '(') ++j;
        if (j < value.size() && value[j] == '{') ++j;
        const std::size_t nameStart = j;
        while (j < value.size() && isNameChar(value[j])) ++j;
        const std::string_view name = value.substr(nameStart, j - nameStart);
        if (j < value.size() && value[j] == '}') ++j;
        const std::string_view reference = value.substr(dollar, j - dollar);
        if (escaped) {
            // The reference starts at the dollar sign, so the backslash is lost and the rest stays
            // literal: `\$HOME` gives `$HOME`.
            out.append(reference);
        } else if (name.empty()) {
            out.append(reference);
        } else {
            // A name that no earlier line defines expands to nothing: with A=x, `${A}b$C` gives
            // `xb`.
            const auto it = earlier.find(std::string(name));
            if (it != earlier.end()) {
                if (it->second.size() > kMaxDotenvValueLength - out.size()) return tooLong();
                out.append(it->second);
            }
        }
        i = j;
    }
    // The last round may have gone past the limit after its own check.
    if (out.size() > kMaxDotenvValueLength) return tooLong();
    return out;
}

// Backslashes before "$" must survive both passes, because expandReferences runs on the result and
// needs them to tell an escaped dollar sign from a reference.
std::string unescapeDoubleQuoted(std::string_view inner) {
    // First pass: \n and \r become control characters; other pairs stay.
    std::string pass1;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\\' && i + 1 < inner.size()) {
            const char next = inner[i + 1];
            if (next == 'n') {
                pass1.push_back('\n');
            } else if (next == 'r') {
                pass1.push_back('\r');
            } else {
                // The pair is copied as a unit, so in `\\n` the second backslash does not start an
                // escape. The second pass then leaves a backslash and an "n", not a line feed.
                pass1.push_back('\\');
                pass1.push_back(next);
            }
            ++i;
        } else {
            pass1.push_back(inner[i]);
        }
    }
    // Second pass: a backslash before anything but "$" is dropped.
    std::string pass2;
    for (std::size_t i = 0; i < pass1.size(); ++i) {
        if (pass1[i] == '\\' && i + 1 < pass1.size() && pass1[i + 1] != '$') {
            pass2.push_back(pass1[i + 1]);
            ++i;
        } else {
            pass2.push_back(pass1[i]);
        }
    }
    return pass2;
}

Result<std::string> parseValue(std::string_view raw, const EnvMap& earlier) {
    const std::string_view value = trimBlanks(raw);
    // A single character cannot be a quoted pair; a lone quote mark is returned as it is.
    if (value.size() < 2) return std::string(value);
    const char first = value.front();
    const char last = value.back();
    // Single quotes switch off escapes and references alike. writtenValue relies on this for
    // values that do not survive bare.
    if (first == '\'' && last == '\'') return std::string(value.substr(1, value.size() - 2));
    if (first == '"' && last == '"') {
        // Unescaping comes before expansion, so backslashes inside an inserted value are left
        // alone.
        return expandReferences(unescapeDoubleQuoted(value.substr(1, value.size() - 2)), earlier);
    }
    // Without quotes, a backslash matters only before "$": `C:\new` stays unchanged.
    return expandReferences(value, earlier);
}

std::string parseKey(std::string_view raw) {
    std::string_view key = raw;
    while (!key.empty() && isSpace(key.front())) key.remove_prefix(1);
    constexpr std::string_view kExport = "export";
    // The word must be followed by white space to count as a prefix: `export A` gives `A`, while
    // `exported` and a bare `export` remain keys.
    if (key.size() > kExport.size() && key.starts_with(kExport) && isSpace(key[kExport.size()])) {
        key.remove_prefix(kExport.size());
        while (!key.empty() && isSpace(key.front())) key.remove_prefix(1);
    }
    while (!key.empty() && isSpace(key.back())) key.remove_suffix(1);
    return std::string(key);
}

}  // namespace

Result<DotenvPair> parseDotenvLine(std::string_view rawLine, const EnvMap& earlier) {
    // The note goes first, so that an "=" inside it cannot pass for the separator.
    const std::string line = stripComment(rawLine);
    const std::size_t colon = line.find(':');
    const std::size_t equals = line.find('=');
    std::size_t separator;
    if (colon != std::string::npos && (equals == std::string::npos || colon < equals)) {
        separator = colon;
    } else if (equals != std::string::npos) {
        separator = equals;
    } else {
        return fail("Can't separate key from value");
    }
    const std::string_view view(line);
    auto value = parseValue(view.substr(separator + 1), earlier);
    if (!value) return fail(value.error());
    return DotenvPair{parseKey(view.substr(0, separator)), std::move(*value)};
}

Result<EnvMap> parseDotenv(std::string_view content) {
    EnvMap pairs;
    std::size_t lineNumber = 0;
    while (!content.empty()) {
        ++lineNumber;
        const std::size_t lf = content.find('\n');
        std::string_view line = content.substr(0, lf);
        content.remove_prefix(lf == std::string_view::npos ? content.size() : lf + 1);
        // The limit applies to each raw line, notes and a trailing carriage return included.
        if (line.size() > kMaxDotenvLineLength) {
            return fail(strprintf("line %zu: longer than %zu bytes", lineNumber, kMaxDotenvLineLength));
        }
        // A carriage return left from a CRLF ending would hide the closing quote mark from
        // parseValue.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string_view trimmed = trimSpace(line);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        auto pair = parseDotenvLine(line, pairs);
        if (!pair) return fail(pair.error().wrap(strprintf("line %zu", lineNumber)));
        // A repeated key replaces the earlier value, but its own line still sees the old one:
        // `A=1` followed by `A=${A}2` gives `12`.
        pairs[std::move(pair->key)] = std::move(pair->value);
    }
    return pairs;
}

Result<EnvMap> readDotenvFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return failErrno(errno, "open " + path);
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is simply repeated.
            if (errno == EINTR) continue;
            return failErrno(errno, "read " + path);
        }
        if (n == 0) break;
        // A read may return less than the buffer holds; only a count of 0 marks the end of the
        // file.
        content.append(buffer, static_cast<std::size_t>(n));
    }
    auto pairs = parseDotenv(content);
    if (!pairs) return fail(pairs.error().wrap(path));
    return pairs;
}

}  // namespace tillpod
