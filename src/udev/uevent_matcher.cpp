/*
 * Compiles a JSON rule text into regular expressions once, then tests events against them. Parsing
 * stops at the first error, so a caller gets either the complete rules or an error, not a part of
 * them. An event is tried against the rules in order until one matches, and testing changes
 * nothing in the matcher.
 */
#include "udev/uevent_matcher.hpp"

#include <nlohmann/json.hpp>

namespace tillpod::udev {

namespace {

using nlohmann::json;

Result<std::regex> compile(const std::string& source) {
    try {
        // std::regex throws on a bad pattern; the exception is turned into an error value here, so
        // parse can return it.
        return std::regex(source, std::regex::ECMAScript);
    } catch (const std::regex_error& error) {
        return fail("invalid pattern \"" + source + "\": " + error.what());
    }
}

}  // namespace

Result<UeventMatcher> UeventMatcher::parse(std::string_view rules) {
    json document;
    try {
        document = json::parse(rules);
    } catch (const json::exception& error) {
        return fail(error.what());
    }
    if (!document.is_object()) return fail("the rule text is not a JSON object");

    UeventMatcher matcher;
    const auto list = document.find("rules");
    // A missing or null list is no error: the matcher then has no rules and admits nothing.
    if (list == document.end() || list->is_null()) return matcher;
    if (!list->is_array()) return fail("\"rules\" is not a list");
    for (const json& entry : *list) {
        if (!entry.is_object()) return fail("a rule is not a JSON object");
        Rule rule;
        // A missing or null action leaves the pattern unset, which lets every action pass. With no
        // env either, as in the rule {}, every event matches.
        if (const auto action = entry.find("action"); action != entry.end() && !action->is_null()) {
            if (!action->is_string()) return fail("\"action\" is not a text");
            auto expression = compile(action->get<std::string>());
            if (!expression) return fail(expression.error());
            rule.action = std::move(*expression);
        }
        if (const auto env = entry.find("env"); env != entry.end() && !env->is_null()) {
            if (!env->is_object()) return fail("\"env\" is not a JSON object");
            for (const auto& [name, pattern] : env->items()) {
                if (!pattern.is_string()) return fail("the pattern of \"" + name + "\" is not a text");
                auto expression = compile(pattern.get<std::string>());
                if (!expression) return fail(expression.error());
                rule.env.emplace_back(name, std::move(*expression));
            }
        }
        matcher.rules_.push_back(std::move(rule));
    }
    return matcher;
}

bool UeventMatcher::found(const Pattern& pattern, const std::string& value) {
    try {
        // A search, not a full match: the pattern "bind" also admits the action "unbind", while
        // "^bind$" does not.
        return std::regex_search(value, pattern);
    } catch (const std::regex_error&) {
        // A value too complex for the matcher does not match.
        return false;
    }
}

bool UeventMatcher::matches(const Rule& rule, const UEvent& event) const {
    if (rule.action && !found(*rule.action, event.action)) return false;
    for (const auto& [name, pattern] : rule.env) {
        const auto value = event.env.find(name);
        // An absent property fails even a pattern that matches empty text, so ".*" tests that the
        // property is present.
        if (value == event.env.end() || !found(pattern, value->second)) return false;
    }
    return true;
}

bool UeventMatcher::admits(const UEvent& event) const {
    for (const Rule& rule : rules_) {
        if (matches(rule, event)) return true;
    }
    return false;
}

}  // namespace tillpod::udev
