// A queue server keeps answering across broker failures, without a restart, and
// without running requests twice or taking more than one at a time.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "support/amqp_test_client.hpp"
#include "support/shared_broker.hpp"
#include "tillpod/queue_server.hpp"
#include "tillpod/tillpod_actions.hpp"

namespace tillpod {
namespace {

using namespace std::chrono_literals;
using testing::AmqpTestClient;
using testing::RabbitBroker;
using testing::sharedBroker;
using Clock = std::chrono::steady_clock;

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void expectVersionAnswered(const std::string& queue, const std::string& correlation, std::chrono::milliseconds timeout) {
    AmqpTestClient client(sharedBroker().port());
    auto reply = client.request(queue, "version", correlation, timeout);
    ASSERT_TRUE(reply.has_value()) << correlation << ": no answer";
    EXPECT_EQ(reply->body, "v0.1.1\n");
}

TEST(QueueServerRecovery, RequestsSentWhileTheServerWasAwayAreAnsweredAfterARestart) {
    auto& broker = sharedBroker();
    auto server = QueueServer::start(broker.url(), "recovery-restart", Action);
    ASSERT_TRUE(server);
    expectVersionAnswered("recovery-restart", "before", 10s);

    enum class Loss { GracefulStop, Kill9 };
    for (const Loss loss : {Loss::GracefulStop, Loss::Kill9}) {
        const std::string name = loss == Loss::GracefulStop ? "graceful" : "kill9";
        SCOPED_TRACE(name);
        if (loss == Loss::GracefulStop) {
            broker.stop();
            // While the broker is away the server's tasks retry, sleeping in between.
            const double before = cpuSeconds();
            std::this_thread::sleep_for(12s);
            const double share = (cpuSeconds() - before) / 12.0 * 100.0;
            std::printf("broker down for 12 s: %.3f %% of one core\n", share);
            EXPECT_LT(share, 2.0);
        } else {
            broker.kill9();
        }
        broker.start();
        const auto back = Clock::now();
        // The server redials 5 s after the loss at the earliest: these arrive
        // before it does, and wait in the durable queue.
        AmqpTestClient client(broker.port());
        for (int i = 0; i < 3; ++i) {
            client.publish({.queue = "recovery-restart", .body = "version",
                            .correlationId = name + std::to_string(i), .persistent = true});
        }
        for (int i = 0; i < 3; ++i) {
            auto reply = client.waitReply(40s);
            ASSERT_TRUE(reply.has_value()) << "request " << i << " unanswered";
            EXPECT_EQ(reply->body, "v0.1.1\n");
        }
        std::printf("%s: answered again %.1f s after the broker was back\n", name.c_str(), secondsSince(back));
    }
}

// ---- The recovery table -----------------------------------------------------

// The lines of a `rabbitmqctl list_...` answer, split into tab-separated fields.
std::vector<std::vector<std::string>> rows(const std::string& listing) {
    std::vector<std::vector<std::string>> result;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
        result.push_back(std::move(fields));
    }
    return result;
}

// The second field of the row whose first field is `key`; empty when none is.
std::string fieldOf(const std::string& listing, const std::string& key) {
    for (const auto& row : rows(listing)) {
        if (row.size() >= 2 && row[0] == key) return row[1];
    }
    return {};
}

int unacknowledged(RabbitBroker& broker, const std::string& queue) {
    const std::string count = fieldOf(broker.ctl({"list_queues", "--silent", "name", "messages_unacknowledged"}), queue);
    return count.empty() ? 0 : std::stoi(count);
}

std::string prefetchOfConsumer(RabbitBroker& broker, const std::string& queue) {
    return fieldOf(broker.ctl({"list_consumers", "--silent", "queue_name", "prefetch_count"}), queue);
}

std::set<std::string> connectionNames(RabbitBroker& broker) {
    std::set<std::string> names;
    for (const auto& row : rows(broker.ctl({"list_connections", "--silent", "name"}))) {
        if (!row.empty() && !row[0].empty()) names.insert(row[0]);
    }
    return names;
}

// An action handler that takes its time, as a drawer or a printer does, and
// counts its runs.
struct SlowHandler {
    std::atomic<int> runs{0};
    ActionHandler handler() {
        return [this](const std::string& request) {
            ++runs;
            std::this_thread::sleep_for(600ms);
            return ActionReply{"done " + request, std::nullopt};
        };
    }
};

struct RecoveryCase {
    const char* name;
    std::chrono::seconds heartbeat;
    bool brokerDownAtStart;
    int waiting;  // requests published before the fault, the first of them in the handler
    bool connectionReplaced;
    std::function<void(RabbitBroker&, const std::string& queue)> fault;
    std::chrono::seconds firstAnswerWithin;  // after the fault
};

class Recovery {
public:
    Recovery(const RecoveryCase& row, const std::string& queue) : row_(row), queue_(queue), replies_(queue + "-replies") {
        settings_.heartbeat = row.heartbeat;
    }

    void run();

private:
    // Returns when the set-up has ended, and when the fault (if any) ended.
    Clock::time_point startServer(bool brokerDown);
    void publish(AmqpTestClient& client, const std::string& id);
    // Collects replies from the durable reply queue.
    void collect(AmqpTestClient& client);

    const RecoveryCase& row_;
    const std::string queue_;
    const std::string replies_;  // durable: replies outlive a lost test client
    rabbitmq::ConnectionSettings settings_;
    SlowHandler slow_;
    std::unique_ptr<QueueServer> server_;
    std::set<std::string> published_;
    std::set<std::string> answered_;
    int maxUnacked_ = 0;
};

void Recovery::publish(AmqpTestClient& client, const std::string& id) {
    client.publish({.queue = queue_, .body = id, .replyTo = replies_, .correlationId = id, .persistent = true});
    published_.insert(id);
}

void Recovery::collect(AmqpTestClient& client) {
    while (auto reply = client.get(replies_)) {
        if (reply->correlationId) answered_.insert(*reply->correlationId);
    }
}

Clock::time_point Recovery::startServer(bool brokerDown) {
    auto& broker = sharedBroker();
    std::jthread starter([&] {
        server_ = QueueServer::startWhenReachable(broker.url(), queue_, slow_.handler(), settings_, {});
    });
    if (brokerDown) {
        std::this_thread::sleep_for(rabbitmq::kRetryPause + 1s);  // at least two attempts fail
        row_.fault(broker, queue_);
    }
    const auto faultEnded = Clock::now();
    starter.join();
    return faultEnded;
}

void Recovery::run() {
    auto& broker = sharedBroker();
    if (row_.brokerDownAtStart) broker.stop();
    auto faultEnded = startServer(row_.brokerDownAtStart);
    ASSERT_TRUE(server_) << "the set-up gave up";

    std::set<std::string> before;
    if (!row_.brokerDownAtStart) {
        {
            AmqpTestClient client(broker.port());
            client.declareQueue(replies_, true);
            for (int i = 0; i < row_.waiting; ++i) publish(client, "waiting-" + std::to_string(i));
        }
        before = connectionNames(broker);  // the server's alone: no test client is open
        for (int i = 0; i < 100 && row_.waiting > 0 && slow_.runs == 0; ++i) std::this_thread::sleep_for(100ms);
        row_.fault(broker, queue_);
        faultEnded = Clock::now();
    }

    // From here on the broker is asked, about once a second, how many requests
    // it has handed out, while probes go in until one is answered (a probe
    // published while the queue is missing is lost), and then until every
    // request is answered.
    AmqpTestClient client(broker.port());
    client.declareQueue(replies_, true);
    auto sample = [&] {
        maxUnacked_ = std::max(maxUnacked_, unacknowledged(broker, queue_));
        collect(client);
    };
    const auto firstDeadline = faultEnded + row_.firstAnswerWithin;
    auto probeAnswered = [&] {
        return std::any_of(answered_.begin(), answered_.end(), [](const auto& id) { return id.starts_with("probe-"); });
    };
    for (int round = 0; !probeAnswered(); ++round) {
        ASSERT_LT(Clock::now(), firstDeadline)
            << "nothing answered " << row_.firstAnswerWithin.count() << " s after the fault";
        if (round % 3 == 0) publish(client, "probe-" + std::to_string(round / 3));
        sample();
    }
    std::printf("%s: first probe answered %.1f s after the fault\n", row_.name, secondsSince(faultEnded));

    for (int i = 0; i < 3; ++i) publish(client, "after-" + std::to_string(i));
    // Lost probes never reach the handler: every other request is answered.
    std::set<std::string> expected = published_;
    std::erase_if(expected, [](const std::string& id) { return id.starts_with("probe-"); });
    const auto deadline = Clock::now() + 60s;
    while (!std::includes(answered_.begin(), answered_.end(), expected.begin(), expected.end())) {
        ASSERT_LT(Clock::now(), deadline) << "unanswered requests";
        sample();
    }

    EXPECT_LE(slow_.runs.load(), static_cast<int>(published_.size()) + 1)
        << "only the request in the handler at the fault may run twice";
    EXPECT_LE(maxUnacked_, 1) << "the broker handed out more than one request at a time";
    EXPECT_EQ(prefetchOfConsumer(broker, queue_), "1");
    if (!row_.brokerDownAtStart) {
        const auto now = connectionNames(broker);
        const bool kept = std::any_of(before.begin(), before.end(), [&](const auto& name) { return now.contains(name); });
        EXPECT_EQ(!kept, row_.connectionReplaced);
    }
    std::printf("%s: %zu requests, %d handler runs, at most %d unacknowledged\n", row_.name, published_.size(),
                slow_.runs.load(), maxUnacked_);
    server_.reset();
    client.deleteQueue(replies_);
}

TEST(QueueServerRecovery, HealsWithoutRepeatsOrBacklogs) {
    const RecoveryCase cases[] = {
        {"forced close with requests waiting", 10s, false, 6, true,
         [](RabbitBroker& broker, const std::string&) { broker.closeAllConnections("test"); }, 30s},
        {"queue deleted while served", 10s, false, 0, false,
         [](RabbitBroker& broker, const std::string& queue) {
             AmqpTestClient client(broker.port());
             client.deleteQueue(queue);
         },
         15s},
        {"broker down at start-up", 10s, true, 0, true, [](RabbitBroker& broker, const std::string&) { broker.start(); },
         10s},
        {"silent broker (heartbeats lost)", 2s, false, 3, true,
         [](RabbitBroker& broker, const std::string&) {
             broker.freeze();
             std::this_thread::sleep_for(8s);  // more than three heartbeat intervals
             broker.thaw();
         },
         45s},
    };
    int n = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Recovery(row, "recovery-table-" + std::to_string(++n)).run();
    }
}

}  // namespace
}  // namespace tillpod
