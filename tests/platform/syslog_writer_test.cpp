#include "platform/syslog_writer.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "common/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace tillpod {
namespace {

UniqueFd bindUnix(int type, const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    if (type == SOCK_STREAM) ::listen(fd.get(), 4);
    return fd;
}

std::string receiveDatagram(int fd) {
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

TEST(FormatSyslogMessage, LocalFormWithPriorityTimestampTagAndPid) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(formatSyslogMessage(5, 1765814405, "tillpod", 321, "2025/12/15 16:00:05 hello\n"),
              "<5>Dec 15 16:00:05 tillpod[321]: 2025/12/15 16:00:05 hello\n");
    // The day of the month is padded with a blank; a missing line feed is added.
    EXPECT_EQ(formatSyslogMessage(5, 1041469445, "tillpod", 7, "x"), "<5>Jan  2 01:04:05 tillpod[7]: x\n");
}

TEST(SyslogWriter, SendsEachEntryAsOneDatagram) {
    testing::TempDir dir;
    const std::string path = dir.file("log");
    UniqueFd server = bindUnix(SOCK_DGRAM, path);
    auto writer = SyslogWriter::connect({dir.file("missing"), path}, "tillpod", 5);
    ASSERT_TRUE(writer.has_value()) << writer.error().message();
    (*writer)->write("2026/12/15 16:00:06 Open queue: 42-main\n");
    const std::string message = receiveDatagram(server.get());
    const std::regex expected(R"(^<5>[A-Z][a-z]{2} [ 123]\d \d{2}:\d{2}:\d{2} tillpod\[(\d+)\]: 2026/12/15 16:00:06 Open queue: 42-main\n$)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(message, match, expected)) << message;
    EXPECT_EQ(std::stoi(match[1]), ::getpid());
}

TEST(SyslogWriter, PrefersDatagramOnAnyPathOverStream) {
    testing::TempDir dir;
    UniqueFd stream = bindUnix(SOCK_STREAM, dir.file("first"));
    UniqueFd datagram = bindUnix(SOCK_DGRAM, dir.file("second"));
    auto writer = SyslogWriter::connect({dir.file("first"), dir.file("second")}, "tillpod", 5);
    ASSERT_TRUE(writer.has_value());
    (*writer)->write("entry\n");
    EXPECT_NE(receiveDatagram(datagram.get()).find("entry"), std::string::npos);
}

TEST(SyslogWriter, FallsBackToAStreamSocket) {
    testing::TempDir dir;
    UniqueFd stream = bindUnix(SOCK_STREAM, dir.file("log"));
    auto writer = SyslogWriter::connect({dir.file("log")}, "tillpod", 5);
    ASSERT_TRUE(writer.has_value());
    (*writer)->write("over a stream\n");
    UniqueFd accepted(::accept4(stream.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char buffer[512];
    const ssize_t n = ::recv(accepted.get(), buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buffer, static_cast<std::size_t>(n)).find("tillpod["), std::string::npos);
}

TEST(SyslogWriter, FailsWhenNoPathAnswers) {
    testing::TempDir dir;
    EXPECT_FALSE(SyslogWriter::connect({dir.file("a"), dir.file("b")}, "tillpod", 5).has_value());
}

TEST(SyslogWriter, ReconnectsOnceWhenTheLogDaemonRestarted) {
    testing::TempDir dir;
    const std::string path = dir.file("log");
    auto server = bindUnix(SOCK_DGRAM, path);
    auto writer = SyslogWriter::connect({path}, "tillpod", 5);
    ASSERT_TRUE(writer.has_value());
    // The daemon goes away and a new one binds the same path.
    server.reset();
    ::unlink(path.c_str());
    server = bindUnix(SOCK_DGRAM, path);
    (*writer)->write("after restart\n");
    EXPECT_NE(receiveDatagram(server.get()).find("after restart"), std::string::npos);
}

TEST(SyslogWriter, DropsTheEntrySilentlyWhenReconnectFails) {
    testing::TempDir dir;
    const std::string path = dir.file("log");
    auto server = bindUnix(SOCK_DGRAM, path);
    auto writer = SyslogWriter::connect({path}, "tillpod", 5);
    ASSERT_TRUE(writer.has_value());
    server.reset();
    ::unlink(path.c_str());
    (*writer)->write("lost\n");  // must neither block nor crash
    server = bindUnix(SOCK_DGRAM, path);
    (*writer)->write("found\n");
    EXPECT_NE(receiveDatagram(server.get()).find("found"), std::string::npos);
}

}  // namespace
}  // namespace tillpod
