// The device-event filter: which events the rule text admits.
#include "udev/uevent_matcher.hpp"

#include <gtest/gtest.h>

namespace tillpod::udev {
namespace {

// Two tables drive the rule filter: one pairs JSON rule text with an event and the expected
// verdict, the other pairs unusable text with a piece of the error it must give. Both go through
// UeventMatcher::parse, and admits is called only once parsing has succeeded. Text without any
// rules still parses and then admits nothing, which keeps a missing list apart from a malformed
// one.
UEvent event(const std::string& action, std::map<std::string, std::string> env) {
    // The device path can stay fixed because the rules in these cases look only at the action and
    // the properties.
    return UEvent{action, "/devices/x", std::move(env)};
}

// Rules are alternatives, but the conditions inside one rule must hold together: an event with A=1
// and B=3 fails a rule asking for A 1 and B 2, on B alone.
TEST(UeventMatcher, RuleShapes) {
    const struct {
        const char* name;
        const char* rules;
        UEvent event;
        bool admitted;
    } cases[] = {
        {"empty rule list admits nothing", R"({"rules": []})", event("add", {}), false},
        {"no rule list admits nothing", R"({})", event("add", {}), false},
        {"rule without properties matches on the action", R"({"rules": [{"action": "^add$"}]})",
         event("add", {}), true},
        {"rule without action matches any action", R"({"rules": [{"env": {"A": "1"}}]})",
         event("unbind", {{"A", "1"}}), true},
        {"every property must match", R"({"rules": [{"env": {"A": "1", "B": "2"}}]})",
         event("add", {{"A", "1"}, {"B", "3"}}), false},
        {"any rule may match", R"({"rules": [{"action": "remove"}, {"env": {"B": "^2$"}}]})",
         event("add", {{"B", "2"}}), true},
        {"regular expressions", R"({"rules": [{"env": {"V": "^0f[a-f0-9]{2}$"}}]})",
         event("add", {{"V", "0fe6"}}), true},
        {"empty pattern matches an empty value", R"({"rules": [{"env": {"V": ""}}]})",
         event("add", {{"V", ""}}), true},
        {"empty pattern still needs the property", R"({"rules": [{"env": {"V": ""}}]})", event("add", {}),
         false},
    };
    for (const auto& c : cases) {
        auto matcher = UeventMatcher::parse(c.rules);
        // Leaves the test on a parse failure, because the next line dereferences the result.
        ASSERT_TRUE(matcher.has_value()) << c.name << ": " << matcher.error().message();
        EXPECT_EQ(matcher->admits(c.event), c.admitted) << c.name;
    }
}

TEST(UeventMatcher, BadRuleTextsAreErrors) {
    const struct {
        const char* name;
        const char* rules;
        // Only a fragment of the message, so the wording around it may change without breaking the
        // case.
        const char* error;
    } cases[] = {
        {"not JSON", "{rules", "parse error"},
        {"not an object", "[]", "not a JSON object"},
        {"rules not a list", R"({"rules": {}})", "not a list"},
        {"rule not an object", R"({"rules": ["add"]})", "not a JSON object"},
        {"action not a text", R"({"rules": [{"action": 1}]})", "\"action\" is not a text"},
        {"env not an object", R"({"rules": [{"env": "HID"}]})", "\"env\" is not a JSON object"},
        {"pattern not a text", R"({"rules": [{"env": {"A": 1}}]})", "pattern of \"A\""},
        {"broken expression", R"({"rules": [{"action": "(add"}]})", "invalid pattern \"(add\""},
    };
    for (const auto& c : cases) {
        auto matcher = UeventMatcher::parse(c.rules);
        ASSERT_FALSE(matcher.has_value()) << c.name;
        EXPECT_NE(matcher.error().message().find(c.error), std::string::npos)
            << c.name << ": " << matcher.error().message();
    }
}

}  // namespace
}  // namespace tillpod::udev
