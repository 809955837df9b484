#include "apispec/http.hpp"

#include <gtest/gtest.h>

namespace tillpod::apispec {
namespace {

TEST(Headers, SetReplacesEveryValueWhateverTheLetterCase) {
    Headers headers;
    headers.add("authorization", "Basic a");
    headers.add("Accept", "*/*");
    headers.add("AUTHORIZATION", "Basic b");
    headers.set("Authorization", "Bearer t");
    EXPECT_EQ(headers.values("Authorization"), std::vector<std::string>{"Bearer t"});
    EXPECT_EQ(headers.get("accept"), "*/*");
    EXPECT_FALSE(headers.has("Content-Type"));
}

TEST(ValidateHeaderField, RejectsWhatWouldSplitOrCorruptTheHead) {
    struct Case {
        std::string name;
        std::string value;
        bool ok;
    };
    const Case cases[] = {
        {"Authorization", "Bearer abc.DEF-_~+/=", true},
        {"X-Empty", "", true},
        {"Authorization", "Bearer abc\r\nX-Injected: 1", false},
        {"Authorization", "Bearer abc\nX-Injected: 1", false},
        {"Authorization", std::string("Bearer a\0b", 10), false},
        {"Bad Name", "v", false},
        {"Bad:Name", "v", false},
        {"", "v", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validateHeaderField(c.name, c.value).has_value(), c.ok) << c.name << ": " << c.value;
    }
    // The refusal names the field but never quotes its value.
    const auto refused = validateHeaderField("Authorization", "Bearer s3cret\r\n");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message().find("s3cret"), std::string::npos);
}

TEST(RedactUrl, HidesOnlyThePassword) {
    struct Case {
        const char* url;
        const char* expected;
    };
    const Case cases[] = {
        {"https://user:pa55@cloud.example/api", "https://user:xxxxx@cloud.example/api"},
        {"https://user:p@ss@cloud.example:8443", "https://user:xxxxx@cloud.example:8443"},
        {"https://user@cloud.example/api", "https://user@cloud.example/api"},
        {"https://cloud.example/a:b@c", "https://cloud.example/a:b@c"},
        {"http://127.0.0.1:8080/tillpods", "http://127.0.0.1:8080/tillpods"},
        {"not a url", "not a url"},
    };
    for (const auto& c : cases) EXPECT_EQ(redactUrl(c.url), c.expected) << c.url;
}

}  // namespace
}  // namespace tillpod::apispec
