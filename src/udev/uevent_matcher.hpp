#pragma once

#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "udev/uevent.hpp"

namespace tillpod::udev {

// Decides which device events are handed on. Built from a rule text:
//   {"rules": [{"action": "add", "env": {"DEVICETYPE": "HID"}}, ...]}
// Each pattern is a regular expression searched for anywhere in the value (not
// anchored). A rule matches when its action pattern (if any) matches the action
// and every property pattern matches the property of that name, which must be
// present. An event is admitted when at least one rule matches.
class UeventMatcher {
public:
    // The parser's own error text when the text is not such an object or a
    // pattern is not a valid regular expression.
    static Result<UeventMatcher> parse(std::string_view rules);

    bool admits(const UEvent& event) const;

private:
    using Pattern = std::regex;
    struct Rule {
        std::optional<Pattern> action;
        std::vector<std::pair<std::string, Pattern>> env;
    };

    static bool found(const Pattern& pattern, const std::string& value);
    bool matches(const Rule& rule, const UEvent& event) const;

    std::vector<Rule> rules_;
};

}  // namespace tillpod::udev
