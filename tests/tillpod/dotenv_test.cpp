/*
 * Checks the reading rules for dotenv text at three levels: a single line, a whole text and a file
 * on disk. The line cases run as one parameterized test against a fixed map of earlier pairs,
 * which stands for what previous lines have defined. The text tests cover what needs several
 * lines: skipped lines, the order in which references resolve, and the limits on line length and
 * expanded size. The file tests add the errors of reading and a full line as it would appear on
 * disk.
 */
#include "tillpod/dotenv.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tillpod {
namespace {

// One line of input with the pair expected from it. The name also becomes the test's name, so it
// must stay unique after the character replacement done below.
struct LineCase {
    const char* name;
    std::string line;
    std::string key;
    std::string value;
};

class DotenvLine : public ::testing::TestWithParam<LineCase> {};

// The map passed in is the only source for references: HOST and USER resolve from it, and a name
// it lacks, such as NOPE, expands to nothing, so x${NOPE}y becomes xy.
TEST_P(DotenvLine, ParsesKeyAndValue) {
    const EnvMap earlier{{"HOST", "broker.local"}, {"USER", "till"}};
    auto pair = parseDotenvLine(GetParam().line, earlier);
    ASSERT_TRUE(pair.has_value()) << pair.error().message();
    EXPECT_EQ(pair->key, GetParam().key);
    EXPECT_EQ(pair->value, GetParam().value);
}

// Raw string literals show the backslashes exactly as the parser sees them; in the ordinary
// literals C++ has already resolved the escapes. Several cases fix precedence: the first of colon
// and equals separates, so KEY:a=b has the value a=b, and a hash cuts the line only outside
// quotes.
INSTANTIATE_TEST_SUITE_P(
    ReadingRules, DotenvLine,
    ::testing::Values(
        LineCase{"plain", "KEY=value", "KEY", "value"},
        LineCase{"empty value", "KEY=", "KEY", ""},
        LineCase{"export word", "export KEY=value", "KEY", "value"},
        LineCase{"export with tabs", "  export\tKEY = value", "KEY", "value"},
        LineCase{"export is a key when nothing follows", "export=1", "export", "1"},
        LineCase{"exported prefix of a longer word stays", "exportKEY=1", "exportKEY", "1"},
        LineCase{"colon separator", "KEY: value", "KEY", "value"},
        LineCase{"colon before equals wins", "KEY:a=b", "KEY", "a=b"},
        LineCase{"equals before colon wins", "URL=amqp://u:p@h:5672/v", "URL", "amqp://u:p@h:5672/v"},
        LineCase{"blanks around value trimmed", "KEY=   spaced   ", "KEY", "spaced"},
        LineCase{"tab is not a blank for the value", "KEY=\tx", "KEY", "\tx"},
        LineCase{"single quotes keep inner blanks", "KEY=' a b '", "KEY", " a b "},
        LineCase{"single quotes are literal", R"(KEY='$HOST \n')", "KEY", R"($HOST \n)"},
        LineCase{"double quotes escapes", R"(KEY="a\nb\rc\"d\\e")", "KEY", "a\nb\rc\"d\\e"},
        LineCase{"escaped backslash before n", R"(KEY="a\\nb")", "KEY", R"(a\nb)"},
        LineCase{"single character quote", "KEY=\"", "KEY", "\""},
        LineCase{"mismatched quotes stay", "KEY='abc\"", "KEY", "'abc\""},
        LineCase{"comment after value", "KEY=value # note", "KEY", "value"},
        LineCase{"hash inside double quotes", "KEY=\"a # b\"", "KEY", "a # b"},
        LineCase{"hash inside single quotes", "KEY='a#b'", "KEY", "a#b"},
        LineCase{"hash without quotes cuts", "KEY=a#b", "KEY", "a"},
        LineCase{"braced reference", "KEY=${HOST}", "KEY", "broker.local"},
        LineCase{"bare reference", "KEY=$HOST:5672", "KEY", "broker.local:5672"},
        LineCase{"reference in double quotes", "KEY=\"amqp://${USER}@${HOST}\"", "KEY", "amqp://till@broker.local"},
        LineCase{"unknown reference is empty", "KEY=x${NOPE}y", "KEY", "xy"},
        LineCase{"escaped reference stays literal", R"(KEY=\$HOST)", "KEY", "$HOST"},
        LineCase{"escaped reference in double quotes", R"(KEY="\${HOST}")", "KEY", "${HOST}"},
        LineCase{"dollar without name stays", "KEY=a$-b", "KEY", "a$-b"},
        LineCase{"lower-case name is no reference", "KEY=$host", "KEY", "$host"},
        LineCase{"paren reference keeps its closing paren", "KEY=$(HOST)", "KEY", "broker.local)"},
        LineCase{"one character value is not expanded", "KEY=$", "KEY", "$"}),
    [](const auto& info) {
        std::string name = info.param.name;
        // GoogleTest accepts only letters, digits and underscores here. The cast is needed because
        // std::isalnum is undefined for negative char values.
        for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// One bad line refuses the text as a whole, so the valid pairs around it are not returned either.
TEST(Dotenv, ALineWithoutSeparatorFailsTheWholeFile) {
    EXPECT_FALSE(parseDotenvLine("JUSTAWORD", {}).has_value());
    EXPECT_FALSE(parseDotenv("A=1\nJUSTAWORD\nB=2\n").has_value());
    // After the note is cut off nothing separates key and value.
    EXPECT_FALSE(parseDotenv("WORD # a=b\n").has_value());
}

TEST(Dotenv, SkipsBlankAndCommentLinesAndHandlesLineEnds) {
    // Covers a comment ending in CR LF, an empty line, a line of blanks, a comment behind a tab,
    // and a last line without a line feed.
    auto pairs = parseDotenv("# comment\r\n\n   \n\t# indented comment\nA=1\r\nB=2");
    ASSERT_TRUE(pairs.has_value()) << pairs.error().message();
    EXPECT_EQ(*pairs, (EnvMap{{"A", "1"}, {"B", "2"}}));
}

TEST(Dotenv, ReferencesSeeOnlyEarlierLinesOfTheSameFile) {
    // A is read before B exists and stays empty, so C is b, the dash and nothing. The later B
    // replaces the first, and D sees the new value, while C keeps what it was given.
    auto pairs = parseDotenv("A=${B}\nB=b\nC=${B}-${A}\nB=again\nD=$B\n");
    ASSERT_TRUE(pairs.has_value());
    EXPECT_EQ(pairs->at("A"), "");
    EXPECT_EQ(pairs->at("C"), "b-");
    EXPECT_EQ(pairs->at("B"), "again");
    EXPECT_EQ(pairs->at("D"), "again");
}

TEST(Dotenv, LineLengthLimit) {
    // The two bytes of K= count too, so the line is exactly kMaxDotenvLineLength bytes long.
    const std::string atLimit = "K=" + std::string(kMaxDotenvLineLength - 2, 'x');
    auto ok = parseDotenv(atLimit + "\n");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->at("K").size(), kMaxDotenvLineLength - 2);
    // The carriage return counts towards the limit, the line feed does not.
    EXPECT_FALSE(parseDotenv(atLimit + "\r\n").has_value());
    // One byte over the limit fails even without a line feed at the end.
    EXPECT_FALSE(parseDotenv(atLimit + "x").has_value());
}

TEST(Dotenv, ReferencesCannotExpandAValueBeyondTheLineLimit) {
    // Each line doubles the one before: without a bound, 40 lines ask for a terabyte.
    std::string doubling = "A=x\n";
    for (int i = 0; i < 40; ++i) doubling += "A=$A$A\n";
    // Two copies make 65534 bytes, so one extra x reaches the limit of 65535 exactly and a second
    // one passes it.
    const std::string half(32767, 'x');
    const struct {
        const char* name;
        std::string content;
        std::string error;  // empty: it loads
    } cases[] = {
        {"doubling chain", doubling, "line 17: value longer than 65535 bytes once its references are expanded"},
        {"exactly the limit", "B=" + half + "\nC=${B}${B}x\n", ""},
        {"one byte more", "B=" + half + "\nC=${B}${B}xx\n",
         "line 2: value longer than 65535 bytes once its references are expanded"},
        {"in double quotes too", "B=" + half + "\nC=\"$B$B$B\"\n",
         "line 2: value longer than 65535 bytes once its references are expanded"},
        {"single quotes expand nothing", "B=" + half + "\nC='$B$B$B'\n", ""},
    };
    for (const auto& c : cases) {
        // Adds the case name to failure messages, since the loop runs all cases through the same
        // assertions.
        SCOPED_TRACE(c.name);
        auto pairs = parseDotenv(c.content);
        if (c.error.empty()) {
            ASSERT_TRUE(pairs.has_value()) << pairs.error().message();
        } else {
            ASSERT_FALSE(pairs.has_value());
            EXPECT_EQ(pairs.error().message(), c.error);
        }
    }
    // Shows that the value at the limit arrives whole and is not cut short.
    EXPECT_EQ(parseDotenv("B=" + half + "\nC=${B}${B}x\n")->at("C").size(), 65535u);
}

TEST(Dotenv, TheFuzzersExpansionBombIsRefused) {
    // The input that made the file reader ask for gigabytes.
    auto pairs = readDotenvFile(TILLPOD_SOURCE_TREE "/tests/tillpod/data/dotenv-expansion-bomb");
    ASSERT_FALSE(pairs.has_value());
    // Searches for part of the message, so the test does not depend on the line number or other
    // text around it.
    EXPECT_NE(pairs.error().message().find("value longer than 65535 bytes once its references are expanded"),
              std::string::npos)
        << pairs.error().message();
}

TEST(Dotenv, ReadDotenvFileReportsAMissingFile) {
    testing::TempDir dir;
    // Read before the file is written, so the same path serves first as the missing file and then
    // as the present one.
    auto missing = readDotenvFile(dir.file(".env"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message().find("No such file"), std::string::npos);
    // Combines the export word, a value containing colons and a trailing note; the equals sign
    // comes first, so it separates and the URL stays whole.
    dir.write(".env", "export TILLPOD_CORE_API_URL=http://127.0.0.1:8080/api # cloud\n");
    auto loaded = readDotenvFile(dir.file(".env"));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->at("TILLPOD_CORE_API_URL"), "http://127.0.0.1:8080/api");
}

}  // namespace
}  // namespace tillpod
