#include "rabbitmq/broker_uri.hpp"

#include <gtest/gtest.h>

namespace tillpod::rabbitmq {
namespace {

struct UriCase {
    const char* uri;
    BrokerUri expected;
};

TEST(BrokerUri, ReadsTheParts) {
    const UriCase cases[] = {
        {"amqp://u:p@broker.example:5673/shop", {false, "broker.example", 5673, "u", "p", "shop"}},
        {"amqp://u:p@broker.example", {false, "broker.example", 5672, "u", "p", "/"}},
        {"amqps://u:p@broker.example", {true, "broker.example", 5671, "u", "p", "/"}},
        {"AMQPS://u:p@broker.example:443", {true, "broker.example", 443, "u", "p", "/"}},
        // The path without its leading slash, percent-decoded; "/" alone and
        // "/%2f" both select the virtual host "/".
        {"amqp://u:p@h/", {false, "h", 5672, "u", "p", "/"}},
        {"amqp://u:p@h/%2f", {false, "h", 5672, "u", "p", "/"}},
        {"amqp://u:p@h/%2Fshop%20one", {false, "h", 5672, "u", "p", "/shop one"}},
        // Reserved characters of the password arrive encoded.
        {"amqp://till%40pod:p%3Aa%2Fss%40@h", {false, "h", 5672, "till@pod", "p:a/ss@", "/"}},
        {"amqp://user@h", {false, "h", 5672, "user", "", "/"}},
        {"amqp://h:1", {false, "h", 1, "guest", "guest", "/"}},
        {"amqp://u:p@h:65535/v", {false, "h", 65535, "u", "p", "v"}},  // the highest port
        {"amqp://u:p@[::1]:5680/v", {false, "::1", 5680, "u", "p", "v"}},
        {"amqp://u:p@h/v?heartbeat=5#frag", {false, "h", 5672, "u", "p", "v"}},
    };
    for (const auto& [uri, expected] : cases) {
        auto parsed = parseBrokerUri(uri);
        ASSERT_TRUE(parsed.has_value()) << uri << ": " << parsed.error().message();
        EXPECT_EQ(*parsed, expected) << uri;
    }
}

TEST(BrokerUri, RefusesWhatCannotBeDialled) {
    const char* cases[] = {
        "http://u:p@h:5672/",        // another scheme
        "amqp:/h",                   // no authority
        "h:5672",                    // no scheme at all
        "amqp://u:p@h:/",            // blank port
        "amqp://u:p@h:56x2/",        // port not decimal
        "amqp://u:p@h:-1/",          // sign
        "amqp://u:p@h:65536/",       // out of range: one past the highest port
        "amqp://u:p@h:99999/",       // out of range, five digits
        "amqp://u:p@h:5672 /",       // a blank
        "amqp://u:p@ h:5672/",       // a blank
        "amqp://u:p@h\t:5672/",      // any white space
        "amqp://u:p@:5672/",         // no host
        "amqp://u:p@h/%zz",          // bad escape
        "amqp://u:p%4@h/",           // truncated escape
        "amqp://u:p@[::1:5672/",     // open IPv6 bracket
    };
    for (const char* uri : cases) {
        auto parsed = parseBrokerUri(uri);
        EXPECT_FALSE(parsed.has_value()) << uri;
    }
}

TEST(BrokerUri, ErrorsNeverRepeatThePassword) {
    for (const char* uri : {"ftp://user:s3cr3t@h/", "amqp://user:s3cr3t@h:port/", "amqp://user:s3cr3t@h/%q"}) {
        auto parsed = parseBrokerUri(uri);
        ASSERT_FALSE(parsed.has_value()) << uri;
        EXPECT_EQ(parsed.error().message().find("s3cr3t"), std::string::npos) << parsed.error().message();
    }
}

}  // namespace
}  // namespace tillpod::rabbitmq
