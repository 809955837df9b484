/*
 * Checks a table of variables whose updates leave earlier snapshots alone, and the block that
 * turns such a map into a null-terminated NAME=value array.
 */
#include "common/environment.hpp"

#include <gtest/gtest.h>

namespace tillpod {
namespace {

TEST(Environment, SetReplacesAndKeepsEarlierPairs) {
    Environment env({{"A", "inherited"}, {"B", "b"}});
    const auto before = env.snapshot();
    env.set({{"A", "from file"}, {"C", "c"}});
    EXPECT_EQ(env.lookup("A"), "from file");
    EXPECT_EQ(env.lookup("B"), "b");
    EXPECT_EQ(env.lookup("C"), "c");
    EXPECT_EQ(env.lookup("D"), std::nullopt);
    // A snapshot taken earlier is immutable.
    EXPECT_EQ(before->at("A"), "inherited");
    EXPECT_EQ(before->count("C"), 0u);
}

TEST(Environment, NamesThatCannotBeVariablesAreSkipped) {
    Environment env;
    // An empty name, or one holding '=' or NUL, has no NAME=value form; an empty value has. The
    // length 3 keeps the bytes after the NUL.
    env.set({{"", "x"}, {"A=B", "y"}, {std::string("N\0M", 3), "z"}, {"OK", ""}});
    EXPECT_EQ(*env.snapshot(), (EnvMap{{"OK", ""}}));
}

TEST(EnvBlock, BuildsNullTerminatedKeyValueStrings) {
    EnvBlock block(EnvMap{{"A", "1"}, {"B", "x=y"}});
    char* const* p = block.data();
    EXPECT_STREQ(p[0], "A=1");
    EXPECT_STREQ(p[1], "B=x=y");
    EXPECT_EQ(p[2], nullptr);
}

}  // namespace
}  // namespace tillpod
