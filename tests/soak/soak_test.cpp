// The whole system for a while: a private RabbitMQ broker, a private CUPS
// scheduler with two receipt printers, the cloud simulator, and the tillpod
// (with one USB cash drawer emulated under umockdev) serving its own queue, the
// drawer's and the printers'. A steady stream of requests goes to every queue;
// every so often the broker is restarted or closes every connection. At the
// end every request must have been answered at least once, rightly, and the
// tillpod must hold no more threads and descriptors than after its warm-up.
//
// TILLPOD_SOAK_MINUTES sets the length (2 by default) and
// TILLPOD_SOAK_FAULT_SECONDS the time between faults (40 s for runs of up to
// 2 minutes, 180 s otherwise). TILLPOD_SOAK_DRAWER=0 runs the plain program
// without the drawer: umockdev keeps a few kilobytes for every opening of the
// emulated device, which hides whatever the program itself might keep. Without
// the drawer the program's resident memory at the end may exceed its figure
// after the warm-up by no more than a generous margin (8 MiB;
// TILLPOD_SOAK_RSS_MARGIN_KIB sets another). The figures are printed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "apispec/cloud_simulator_process.hpp"
#include "soak/request_stream.hpp"
#include "support/background_binary.hpp"
#include "support/cups_server.hpp"
#include "support/rabbitmq_broker.hpp"
#include "support/temp_dir.hpp"

namespace tillpod {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using testing::RequestStream;

long settingOr(const char* name, long fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::stol(text) : fallback;
}

// What /proc tells about a process.
struct ProcessFigures {
    long rssKiB = 0;
    long threads = 0;
    long descriptors = 0;
};

ProcessFigures figuresOf(pid_t pid) {
    ProcessFigures figures;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) figures.rssKiB = std::stol(line.substr(6));
        if (line.starts_with("Threads:")) figures.threads = std::stol(line.substr(8));
    }
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec); !ec && it != std::filesystem::end(it);
         it.increment(ec)) {
        ++figures.descriptors;
    }
    return figures;
}

void printFigures(const char* when, const ProcessFigures& f) {
    std::printf("tillpod %-6s RSS %6ld KiB, %3ld threads, %3ld descriptors\n", when, f.rssKiB, f.threads,
                f.descriptors);
}

void printStream(const char* label, const RequestStream::Figures& f) {
    std::printf("%-22s sent %6llu  resent %4llu  replies %6llu  answered %6llu  unanswered %4llu  duplicates %3llu  "
                "wrong %3llu\n",
                label, static_cast<unsigned long long>(f.sent), static_cast<unsigned long long>(f.resent),
                static_cast<unsigned long long>(f.replies), static_cast<unsigned long long>(f.answered),
                static_cast<unsigned long long>(f.unanswered), static_cast<unsigned long long>(f.duplicates),
                static_cast<unsigned long long>(f.wrong));
}

class Soak : public ::testing::Test {
protected:
    void SetUp() override {
        withDrawer_ = settingOr("TILLPOD_SOAK_DRAWER", 1) != 0;
        printers_.push_back(&cups_.addRawQueue("0fe6-811e"));
        printers_.push_back(&cups_.addRawQueue("04b8-0202"));
        cloud_ = std::make_unique<testing::CloudSimulator>(
            std::vector<std::string>{"--connection-string", broker_.url()});
        writeReadyState();
        dir_.write(".env", "TILLPOD_CORE_API_URL=" + cloud_->baseUrl() + "\nTILLPOD_REACHABILITY_HOST=127.0.0.1\n");
        std::map<std::string, std::string> env{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                                               {"CUPS_SERVER", cups_.socketPath()}};
        if (withDrawer_) env["LD_PRELOAD"] = "libumockdev-preload.so.0";
        tillpod_ = std::make_unique<testing::BackgroundBinary>(
            std::vector<std::string>{withDrawer_ ? TILLPOD_WITH_DRAWER : TILLPOD_PLAIN, "-v"}, dir_.path(), env);
    }

    void TearDown() override {
        if (HasFailure()) {
            const std::string output = tillpod_->output();
            std::fprintf(stderr, "the end of tillpod's output:\n%s\n",
                         output.substr(output.size() > 6000 ? output.size() - 6000 : 0).c_str());
        }
    }

    // Registered, attached, with its token and the drawer and both printers listed.
    void writeReadyState() {
        const json registered = json::parse(testing::plainHttp(cloud_->port(), "POST", "/api/tillpods", "{}").body);
        ASSERT_TRUE(cloud_->attach(registered["activationCode"]));
        id_ = std::to_string(registered["tillpodId"].get<int>());
        const json attached = json::parse(
            testing::plainHttp(cloud_->port(), "POST", "/api/tillpods/" + id_,
                               json({{"deviceIdentifier", registered["deviceIdentifier"]}}).dump())
                .body);
        dir_.write("tillpod.conf",
                   "TILLPOD_IDENTIFIER=" + registered["deviceIdentifier"].get<std::string>() +
                       "\nTILLPOD_ACTIVATION_CODE=" + registered["activationCode"].get<std::string>() +
                       "\nTILLPOD_TILLPOD_ID=" + id_ + "\nTILLPOD_CONNECTION_STRING=" +
                       attached["connectionString"].get<std::string>() +
                       "\nTILLPOD_PERIPHERALS=" + (withDrawer_ ? "04190001," : "") + "0fe6811e,04b80202\nTILLPOD_TOKEN=" +
                       attached["tillpodToken"].get<std::string>() + "\n",
                   0600);
    }

    std::vector<RequestStream::Target> targets() const {
        const auto ok = [](const std::string&, const std::string& reply) { return reply == "OK"; };
        const auto receipt = [](std::uint64_t n) { return "soak receipt " + std::to_string(n) + "\n\n\n"; };
        std::vector<RequestStream::Target> all = {
            {id_ + "-main", 100ms, [](std::uint64_t) { return std::string("version"); },
             [](const std::string&, const std::string& reply) { return reply == "v0.1.1\n"; }},
            {id_ + "-0fe6-811e", 1000ms, receipt, ok},
            {id_ + "-04b8-0202", 1000ms, receipt, ok},
        };
        if (withDrawer_) {
            all.push_back({id_ + "-0419-0001", 500ms,
                           [](std::uint64_t n) { return std::string(n % 2 ? "open" : "status"); },
                           [](const std::string& body, const std::string& reply) {
                               return body == "open" ? reply == "OK" : reply == "open" || reply == "closed";
                           }});
        }
        return all;
    }

    testing::RabbitBroker broker_;
    testing::CupsServer cups_;
    std::vector<testing::SocketPrinter*> printers_;
    std::unique_ptr<testing::CloudSimulator> cloud_;
    testing::TempDir dir_;
    std::unique_ptr<testing::BackgroundBinary> tillpod_;
    std::string id_;
    bool withDrawer_ = true;
};

TEST_F(Soak, SteadyRequestsOnEveryQueueThroughBrokerRestartsAndForcedCloses) {
    const auto duration = std::chrono::minutes(settingOr("TILLPOD_SOAK_MINUTES", 2));
    const auto faultEvery = std::chrono::seconds(
        settingOr("TILLPOD_SOAK_FAULT_SECONDS", duration <= std::chrono::minutes(2) ? 40 : 180));
    for (const std::string queue : {"main", "0419-0001", "0fe6-811e", "04b8-0202"}) {
        if (queue == "0419-0001" && !withDrawer_) continue;
        ASSERT_TRUE(tillpod_->waitForOutput("Open queue: " + id_ + "-" + queue, 60s)) << queue;
    }

    RequestStream stream(broker_.port(), targets());
    const auto started = Clock::now();
    // Warm-up: every queue served for a while before the first figures.
    stream.run(started + 20s, true);
    const ProcessFigures atStart = figuresOf(tillpod_->pid());
    printFigures("start", atStart);

    const auto end = started + duration;
    bool restartNext = true;
    for (auto nextFault = started + faultEvery; nextFault < end; nextFault += faultEvery) {
        stream.run(nextFault, true);
        printFigures("now", figuresOf(tillpod_->pid()));
        const auto minute = std::chrono::duration<double, std::ratio<60>>(Clock::now() - started).count();
        if (restartNext) {
            std::printf("%5.1f min: broker restart\n", minute);
            broker_.stop();
            broker_.start();
        } else {
            std::printf("%5.1f min: broker closes every connection\n", minute);
            broker_.closeAllConnections("soak: forced close");
        }
        restartNext = !restartNext;
        printStream("  so far", stream.figures());
        std::fflush(stdout);
    }
    stream.run(end, true);
    // Whatever is still unanswered gets its reply (or is sent again) now.
    stream.drain(Clock::now() + 120s);
    std::this_thread::sleep_for(5s);
    const ProcessFigures atEnd = figuresOf(tillpod_->pid());

    const auto figures = stream.figures();
    std::printf("soak of %ld min%s, a fault every %ld s (%llu reconnects of the test's client)\n",
                static_cast<long>(duration.count()), withDrawer_ ? "" : " without the drawer",
                static_cast<long>(faultEvery.count()), static_cast<unsigned long long>(figures.reconnects));
    for (const auto& [queue, byQueue] : stream.figuresByQueue()) printStream(queue.c_str(), byQueue);
    printStream("all queues", figures);
    printFigures("start", atStart);
    printFigures("end", atEnd);
    std::printf("receipt printers got %zu and %zu jobs\n", printers_[0]->jobs().size(), printers_[1]->jobs().size());

    EXPECT_EQ(figures.unanswered, 0u);
    EXPECT_EQ(figures.wrong, 0u);
    EXPECT_LE(atEnd.threads, atStart.threads);
    EXPECT_LE(atEnd.descriptors, atStart.descriptors);
    if (!withDrawer_) {
        // Heap arenas and caches settle during the warm-up; what grows beyond
        // the margin after it is kept per request or per reconnect.
        const long marginKiB = settingOr("TILLPOD_SOAK_RSS_MARGIN_KIB", 8192);
        EXPECT_LE(atEnd.rssKiB, atStart.rssKiB + marginKiB)
            << "resident memory grew by " << atEnd.rssKiB - atStart.rssKiB << " KiB after the warm-up";
    }
    ASSERT_TRUE(tillpod_->running());
    tillpod_->signal(SIGTERM);
    const auto status = tillpod_->waitForExit(10s);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace tillpod
