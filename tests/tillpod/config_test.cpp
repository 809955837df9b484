/*
 * Checks how text settings become a Config: binding from a map of keys, the integer syntax of the
 * till id, the split of the peripherals list and the choice of the reachability host. The binding
 * tests start from one complete map and then remove, blank or add keys, so a failure points at
 * that change. The helpers for id, list and host are also tested directly, with tables of input
 * and expected result. Input is built in memory, and no state passes from one test to another.
 */
#include "tillpod/config.hpp"

#include <gtest/gtest.h>

namespace tillpod {
namespace {

// Holds the required keys but not TILLPOD_REACHABILITY_HOST, so it binds unchanged. Each call
// returns a fresh map, which a test may erase from or overwrite freely.
EnvMap completeEnv() {
    return {{"TILLPOD_CONNECTION_STRING", "amqp://u:p@h/v"},
            {"TILLPOD_TILLPOD_ID", "57"},
            {"TILLPOD_IDENTIFIER", "dev-1"},
            {"TILLPOD_ACTIVATION_CODE", "ABC123"},
            {"TILLPOD_PERIPHERALS", "0fe6811e,04b80202"},
            {"TILLPOD_TOKEN", "secret"},
            {"TILLPOD_CORE_API_URL", "https://cloud.example/api"}};
}

TEST(BindConfig, BindsEveryField) {
    auto config = bindConfig(completeEnv());
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(config->ConnectionString, "amqp://u:p@h/v");
    EXPECT_EQ(config->TillpodId, 57);
    EXPECT_EQ(config->Identifier, "dev-1");
    EXPECT_EQ(config->ActivationCode, "ABC123");
    EXPECT_EQ(config->Peripherals, (std::vector<std::string>{"0fe6811e", "04b80202"}));
    EXPECT_EQ(config->Token, "secret");
    EXPECT_EQ(config->CoreApiUrl, "https://cloud.example/api");
    // The map has no key for this field: a missing optional key leaves it empty instead of failing
    // the binding.
    EXPECT_EQ(config->ReachabilityHost, "");
}

// Where two keys are gone, only one is named: without token and id the error reports the id,
// because it is bound first. A new required field needs its place in this order.
TEST(BindConfig, TheFirstMissingKeyInFieldOrderIsReported) {
    struct Case {
        std::vector<std::string> removed;
        std::string reported;
    } cases[] = {
        {{"TILLPOD_CONNECTION_STRING", "TILLPOD_CORE_API_URL"}, "TILLPOD_CONNECTION_STRING"},
        {{"TILLPOD_TOKEN", "TILLPOD_TILLPOD_ID"}, "TILLPOD_TILLPOD_ID"},
        {{"TILLPOD_PERIPHERALS"}, "TILLPOD_PERIPHERALS"},
        {{"TILLPOD_CORE_API_URL"}, "TILLPOD_CORE_API_URL"},
    };
    for (const auto& c : cases) {
        EnvMap env = completeEnv();
        for (const auto& key : c.removed) env.erase(key);
        auto config = bindConfig(env);
        ASSERT_FALSE(config.has_value());
        EXPECT_EQ(config.error().message(), "required key " + c.reported + " missing value");
    }
}

// A key that is present with an empty value differs from a missing one: texts accept it, and only
// the conversion to a number refuses it.
TEST(BindConfig, EmptyValuesBindExceptTheId) {
    EnvMap env = completeEnv();
    for (const char* key : {"TILLPOD_CONNECTION_STRING", "TILLPOD_IDENTIFIER", "TILLPOD_ACTIVATION_CODE",
                            "TILLPOD_PERIPHERALS", "TILLPOD_TOKEN", "TILLPOD_CORE_API_URL"}) {
        env[key] = "";
    }
    ASSERT_TRUE(bindConfig(env).has_value());
    // Blanked only after the six texts have bound, so the failure below can come from nothing but
    // the id.
    env["TILLPOD_TILLPOD_ID"] = "";
    auto config = bindConfig(env);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(),
              "assigning TILLPOD_TILLPOD_ID to TillpodId: converting '' to type int32. details: invalid syntax");
}

TEST(BindConfig, OptionalReachabilityHost) {
    EnvMap env = completeEnv();
    env["TILLPOD_REACHABILITY_HOST"] = "ping.example";
    EXPECT_EQ(bindConfig(env)->ReachabilityHost, "ping.example");
}

// A leading 0 means octal, as 0o does: 017 is 1*8+7 = 15, and 08 fails because 8 is no octal
// digit. One underscore may stand between digits or after the base prefix, but not at either end
// or doubled. Blanks are not trimmed.
TEST(ParseTillpodId, Table) {
    // A nullopt value marks text that must be refused. Both ends of the int32 range are covered,
    // each with its neighbour just outside.
    struct Case {
        std::string text;
        std::optional<TillpodId> value;
    } cases[] = {
        {"0", 0},
        {"57", 57},
        {"-7", -7},
        {"+7", 7},
        {"0x1F", 31},
        {"0X1f", 31},
        {"0o17", 15},
        {"017", 15},
        {"0b101", 5},
        {"1_000", 1000},
        {"0x_1F", 31},
        {"0_7", 7},
        {"2147483647", 2147483647},
        {"-2147483648", std::numeric_limits<TillpodId>::min()},
        {"0x7fffffff", 2147483647},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"0x", std::nullopt},
        {"08", std::nullopt},
        {"0b2", std::nullopt},
        {"1__0", std::nullopt},
        {"_1", std::nullopt},
        {"1_", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"12abc", std::nullopt},
        {"1.0", std::nullopt},
    };
    for (const auto& c : cases) {
        auto id = parseTillpodId(c.text);
        if (c.value) {
            ASSERT_TRUE(id.has_value()) << "'" << c.text << "': " << id.error().message();
            EXPECT_EQ(*id, *c.value) << c.text;
        } else {
            // The streamed text is evaluated only when the expectation fails, that is when id
            // holds a value, so reading *id here is valid.
            EXPECT_FALSE(id.has_value()) << "'" << c.text << "' parsed as " << *id;
        }
    }
    // Well-formed digits that do not fit get their own message, unlike the invalid syntax reported
    // for an empty id.
    EXPECT_EQ(parseTillpodId("2147483648").error().message(), "value out of range");
}

// Text of blanks alone gives no entries, yet nothing is trimmed or dropped once there is other
// content: the blank after a comma stays in its entry, and a lone comma gives two empty entries.
TEST(SplitPeripherals, Table) {
    using V = std::vector<std::string>;
    struct Case {
        std::string text;
        V entries;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"\t\n", {}},
        {"0fe6811e", {"0fe6811e"}},
        {"0fe6811e,04b80202", {"0fe6811e", "04b80202"}},
        {"0fe6811e, 04b80202", {"0fe6811e", " 04b80202"}},
        {"a,,b", {"a", "", "b"}},
        {",", {"", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(splitPeripherals(c.text), c.entries) << "'" << c.text << "'";
}

// The host taken from the URL comes without user info, port, path or the brackets of an IPv6
// address. A URL that cannot be parsed gives an empty host, not an error.
TEST(ReachabilityHost, SettingWinsElseHostOfTheApiUrl) {
    struct Case {
        std::string setting, url, host;
    } cases[] = {
        {"ping.example", "https://cloud.example/api", "ping.example"},
        {"", "https://cloud.example/api", "cloud.example"},
        {"", "http://user:pw@cloud.example:8080/api?x=1", "cloud.example"},
        {"", "http://[::1]:8080/", "::1"},
        {"", "http://127.0.0.1", "127.0.0.1"},
        {"", "not a url", ""},
    };
    for (const auto& c : cases) {
        Config config;
        config.ReachabilityHost = c.setting;
        config.CoreApiUrl = c.url;
        EXPECT_EQ(reachabilityHost(config), c.host) << c.url;
    }
}

}  // namespace
}  // namespace tillpod
