// The table: round trips, throughput, CPU per request, memory and threads of
// the floor, a pika server and the tillpod, measured in interleaved rounds on
// one private broker; then the tillpod's six-queue footprint, a print request
// against a bare lpr, and the first reply after a broker restart.
#include <algorithm>
#include <cstdio>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <numeric>
#include <thread>

#include "apispec/client.hpp"
#include "apispec/json_codec.hpp"
#include "bench_support.hpp"
#include "print_paths.hpp"
#include "platform/process.hpp"
#include "benches.hpp"
#include "support/amqp_test_client.hpp"
#include "support/cups_server.hpp"
#include "support/rabbitmq_broker.hpp"
#include "udev/uevent_builder.hpp"
#include "udev/uevent_sender.hpp"

namespace tillpod::bench {

namespace {

using namespace std::chrono_literals;

struct Figures {
    std::vector<double> roundTripsUs;
    std::vector<double> sequentialRates;
    std::vector<double> pipelinedRates;
    double cpuSeconds = 0;
    long cpuRequests = 0;
    long switches = 0;
    double rss = 0;
    int threads = 0;
};


// Built by appending: g++ 12 warns falsely (-Wrestrict) on "p" + std::string
// when it inlines the insert for 32-bit targets.
std::string numberedId(const char* prefix, int n) {
    std::string id = prefix;
    id += std::to_string(n);
    return id;
}

void sequential(Requester& requester, const Server& server, int count, Figures& figures) {
    const pid_t pid = server.process->pid();
    const double cpuBefore = cpuSeconds(pid);
    const long switchesBefore = contextSwitches(pid);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const auto sent = Clock::now();
        const std::string id = numberedId("s", i);
        requester.send(server.queue, "version", id);
        for (;;) {
            auto reply = requester.receive(10s);
            if (!reply) throw std::runtime_error(server.name + ": no reply");
            if (reply->correlationId == id) break;
        }
        figures.roundTripsUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    figures.sequentialRates.push_back(count / secondsSince(start));
    figures.cpuSeconds += cpuSeconds(pid) - cpuBefore;
    figures.switches += contextSwitches(pid) - switchesBefore;
    figures.cpuRequests += count;
}


void pipelined(Requester& requester, const Server& server, int count, int window, Figures& figures) {
    const auto start = Clock::now();
    int sent = 0;
    int received = 0;
    for (; sent < std::min(window, count); ++sent) requester.send(server.queue, "version", numberedId("p", sent));
    while (received < count) {
        if (!requester.receive(10s)) throw std::runtime_error(server.name + ": no pipelined reply");
        ++received;
        if (sent < count) requester.send(server.queue, "version", numberedId("p", sent++));
    }
    figures.pipelinedRates.push_back(count / secondsSince(start));
}

std::string ratio(double value, double floor) {
    if (floor <= 0) return "";
    char text[32];
    std::snprintf(text, sizeof text, " (%.2f×)", value / floor);
    return text;
}

void printTable(const std::vector<Server>& servers, const std::vector<Figures>& figures) {
    const Figures& floor = figures.front();
    auto cpuPerRequest = [](const Figures& f) { return f.cpuRequests ? f.cpuSeconds / f.cpuRequests * 1e6 : 0; };
    std::printf("\n| server | p50 round trip µs | p99 round trip µs | sequential req/s | pipelined req/s | "
                "own CPU µs/request | context switches/request | RSS MiB | threads |\n|---|---|---|---|---|---|---|---|---|\n");
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const Figures& f = figures[i];
        const double p50 = percentile(f.roundTripsUs, 0.5), p99 = percentile(f.roundTripsUs, 0.99);
        const double seq = median(f.sequentialRates), pipe = median(f.pipelinedRates);
        const double switches = f.cpuRequests ? static_cast<double>(f.switches) / f.cpuRequests : 0;
        std::printf("| %s | %.0f%s | %.0f%s | %.0f%s | %.0f%s | %.1f%s | %.2f | %.1f%s | %d |\n", servers[i].name.c_str(), p50,
                    ratio(p50, percentile(floor.roundTripsUs, 0.5)).c_str(), p99,
                    ratio(p99, percentile(floor.roundTripsUs, 0.99)).c_str(), seq,
                    ratio(seq, median(floor.sequentialRates)).c_str(), pipe,
                    ratio(pipe, median(floor.pipelinedRates)).c_str(), cpuPerRequest(f),
                    ratio(cpuPerRequest(f), cpuPerRequest(floor)).c_str(), switches, f.rss, ratio(f.rss, floor.rss).c_str(),
                    f.threads);
    }
    std::printf("\nRound-to-round spread of sequential req/s (min–max):");
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const auto [low, high] = std::minmax_element(figures[i].sequentialRates.begin(), figures[i].sequentialRates.end());
        std::printf(" %s %.0f–%.0f;", servers[i].name.c_str(), *low, *high);
    }
    std::printf("\n");
}

// The peripheral list entry and the print queue of printer `n`.
std::string printerEntry(int n) { return "0fe6" + std::to_string(8110 + n); }
std::string printQueue(int n) { return "0fe6-" + std::to_string(8110 + n); }

// A registration with the cloud simulator, attached at once: what a tillpod
// holds after provisioning.
struct Registration {
    int id = 0;
    std::string identifier;
    std::string token;
};

Registration registerWithSimulator(const std::string& apiUrl) {
    auto client = apispec::NewClient(apiUrl);
    if (!client) throw std::runtime_error(client.error().message());
    auto registered = client->PostTillpods(apispec::Background(), {});
    if (!registered || registered->status != 200) throw std::runtime_error("registration with the simulator failed");
    auto record = apispec::decodeTillpodAutoRegisterResponse(registered->body);
    if (!record) throw std::runtime_error(record.error().message());
    Registration registration{record->TillpodId, record->DeviceIdentifier, ""};
    for (int attempt = 0; attempt < 50 && registration.token.empty(); ++attempt) {
        auto answer = client->PostTillpodsToken(apispec::Background(), registration.id, {registration.identifier});
        if (answer && answer->status == 200) {
            auto token = apispec::decodeTillpodTokenResponse(answer->body);
            if (token && !token->ConnectionString.empty()) registration.token = token->TillpodToken;
        }
        if (registration.token.empty()) std::this_thread::sleep_for(200ms);
    }
    if (registration.token.empty()) throw std::runtime_error("no token from the simulator");
    return registration;
}

// The resident memory of `pid` by mapping (largest first), for a look at
// where it goes: BENCH_SMAPS=1 prints it.
void printMappings(pid_t pid) {
    if (std::getenv("BENCH_SMAPS") == nullptr) return;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, double> byName;
    std::string name;
    for (std::string line; std::getline(smaps, line);) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
            std::istringstream fields(line);
            std::string range, perms, offset, device, inode;
            fields >> range >> perms >> offset >> device >> inode;
            std::getline(fields, name);
            name.erase(0, name.find_first_not_of(' '));
            if (name.empty()) name = "[anonymous]";
        } else if (line.rfind("Rss:", 0) == 0) {
            byName[name] += std::atof(line.c_str() + 4);
        }
    }
    std::vector<std::pair<double, std::string>> sorted;
    for (const auto& [mapping, kib] : byName) sorted.emplace_back(kib, mapping);
    std::sort(sorted.rbegin(), sorted.rend());
    for (const auto& [kib, mapping] : sorted) {
        if (kib >= 64) std::printf("    %7.0f KiB  %s\n", kib, mapping.c_str());
    }
}

// Idle CPU share (% of one core) of `pid` over `duration`.
double idleShare(pid_t pid, std::chrono::seconds duration) {
    const double before = cpuSeconds(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(duration);
    return (cpuSeconds(pid) - before) / secondsSince(start) * 100.0;
}

}  // namespace

int runTable(const TableOptions& options) {
    std::printf("Private broker starting...\n");
    testing::RabbitBroker broker;
    testing::CupsServer cups;
    for (int n = 0; n < 6; ++n) cups.addRawQueue(printQueue(n));
    const std::uint16_t port = broker.port();

    std::vector<Server> servers;
    servers.push_back(startFloor(port, "bench-floor"));
    servers.push_back(startPika(port, "bench-pika"));
    TillpodSetup own;
    own.id = 7;
    own.connectionString = broker.url();
    servers.push_back(startTillpod(own));
    servers.back().name = "tillpod (own queue)";
    std::vector<std::string> queues;
    for (const auto& server : servers) queues.push_back(server.queue);
    if (!waitForConsumers(port, queues, 60s)) throw std::runtime_error("a server did not subscribe");

    Requester requester(port);
    std::vector<Figures> figures(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
        Figures warmUp;
        sequential(requester, servers[i], 300, warmUp);
    }
    for (int round = 0; round < options.rounds; ++round) {
        for (std::size_t k = 0; k < servers.size(); ++k) {
            const std::size_t i = (k + static_cast<std::size_t>(round)) % servers.size();  // rotated order
            sequential(requester, servers[i], options.requests, figures[i]);
            pipelined(requester, servers[i], options.requests, options.window, figures[i]);
        }
        std::printf("round %d of %d done\n", round + 1, options.rounds);
    }
    for (std::size_t i = 0; i < servers.size(); ++i) {
        figures[i].rss = rssMiB(servers[i].process->pid());
        figures[i].threads = threadCount(servers[i].process->pid());
    }
    std::printf("\n%d interleaved rounds of %d sequential and %d pipelined requests (window %d) per server; "
                "\"version\" requests, one private broker\n",
                options.rounds, options.requests, options.requests, options.window);
    printTable(servers, figures);
    // The floor and pika end here (they do not survive a broker restart); the
    // tillpod of the table stays for the restart measurement at the end.
    servers.erase(servers.begin(), servers.begin() + 2);

    // ---- Six queues: own + five listed printers -----------------------------
    TillpodSetup six;
    six.id = 8;
    six.connectionString = broker.url();
    for (int n = 0; n < 5; ++n) six.peripherals.push_back(printerEntry(n));
    six.extraEnv["CUPS_SERVER"] = cups.socketPath();
    Server sixQueues = startTillpod(six);
    std::vector<std::string> sixNames{"8-main"};
    for (int n = 0; n < 5; ++n) sixNames.push_back("8-" + printQueue(n));
    if (!waitForConsumers(port, sixNames, 60s)) throw std::runtime_error("the six queues were not all served");

    // Measured before any device event: the event below reaches every
    // tillpod of this network namespace, and this one would try to enrol it.
    // The first seconds after the queues are served still hold start-up's
    // tail (each queue server gives start-up's memory back once it is set up).
    constexpr auto kSettle = 10s;
    std::printf("\nSix queues (own + five listed printers), idle for %lld + %d s:\n",
                static_cast<long long>(kSettle.count()), options.idleSeconds);
    const double settling = idleShare(sixQueues.process->pid(), kSettle);
    const double share = idleShare(sixQueues.process->pid(), std::chrono::seconds(options.idleSeconds));
    const double sixRss = rssMiB(sixQueues.process->pid());
    const int sixThreads = threadCount(sixQueues.process->pid());
    printMappings(sixQueues.process->pid());

    // The enrolment instance: own + four listed printers, and a fifth that
    // arrives as a device event and is registered with the cloud simulator.
    testing::TempDir simulatorDir;
    testing::BackgroundBinary simulator(
        {"/usr/bin/python3", std::string(TILLPOD_SOURCE_TREE) + "/tools/cloud_simulator/cloud_simulator.py", "--port",
         "0", "--port-file", simulatorDir.file("port"), "--connection-string", broker.url(), "--auto-attach-after",
         "0"},
        simulatorDir.path(), {{"PATH", "/usr/bin:/bin"}});
    std::string simulatorPort;
    for (int i = 0; i < 100 && simulatorPort.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        if (simulatorDir.exists("port")) simulatorPort = simulatorDir.read("port");
    }
    while (!simulatorPort.empty() && (simulatorPort.back() == '\n')) simulatorPort.pop_back();
    if (simulatorPort.empty()) throw std::runtime_error("the cloud simulator did not start");
    const std::string apiUrl = "http://127.0.0.1:" + simulatorPort + "/api";
    const Registration registration = registerWithSimulator(apiUrl);
    TillpodSetup enrolling;
    enrolling.id = registration.id;
    enrolling.identifier = registration.identifier;
    enrolling.token = registration.token;
    enrolling.connectionString = broker.url();
    enrolling.coreApiUrl = apiUrl;
    for (int n = 0; n < 4; ++n) enrolling.peripherals.push_back(printerEntry(n));
    enrolling.extraEnv["CUPS_SERVER"] = cups.socketPath();
    Server enrolled = startTillpod(enrolling);
    const std::string prefix = std::to_string(registration.id) + "-";
    std::vector<std::string> enrolledNames{prefix + "main"};
    for (int n = 0; n < 4; ++n) enrolledNames.push_back(prefix + printQueue(n));
    if (!waitForConsumers(port, enrolledNames, 60s)) throw std::runtime_error("the enrolling tillpod did not serve");
    const double rssBeforeEnrolment = rssMiB(enrolled.process->pid());
    testing::UdevMessage arrival = testing::printerAdd();
    for (auto& property : arrival.properties) {
        if (property.rfind("PRODUCTID=", 0) == 0) property = "PRODUCTID=" + std::to_string(8115);
    }
    testing::sendUevent(arrival.bytes());
    const bool enrolledSixth = waitForConsumers(port, {prefix + "0fe6-8115"}, 60s);

    std::printf("| figure | tillpod |\n|---|---|\n");
    std::printf("| CPU in the %lld s after the six queues were served, %% of one core | %.4f %% |\n",
                static_cast<long long>(kSettle.count()), settling);
    std::printf("| idle CPU over the %d s after that, %% of one core | %.4f %% |\n", options.idleSeconds, share);
    std::printf("| RSS, six queues | %.2f MiB |\n", sixRss);
    std::printf("| threads, six queues | %d |\n", sixThreads);
    std::printf("| RSS, six queues, one enrolled by a device event (cloud call) just now | %.2f MiB%s |\n",
                rssMiB(enrolled.process->pid()), enrolledSixth ? "" : " (ENROLMENT FAILED)");
    std::printf("| RSS of that tillpod before the enrolment (five queues) | %.2f MiB |\n", rssBeforeEnrolment);
    std::printf("| threads, six queues after the enrolment | %d |\n", threadCount(enrolled.process->pid()));
    printMappings(enrolled.process->pid());
    printFootprintByLogMode(port, broker.url(), cups.socketPath(), 200, 5);

    // ---- A print request against a bare lpr of the same bytes ---------------
    // and against the floor printer: the least server that prints with lpr.
    Server floorPrinter = startFloorPrinter(port, "bench-floor-printer", printQueue(0), cups.socketPath());
    if (!waitForConsumers(port, {floorPrinter.queue}, 60s)) throw std::runtime_error("the floor printer did not serve");
    std::string printerQueue = "8-";  // appended, as numberedId
    printerQueue += printQueue(0);
    const PrintSamples prints =
        comparePrintPaths(requester, cups, "8-main", printerQueue, printQueue(0), options.prints, floorPrinter.queue);
    const double printMs = median(prints.throughBrokerMs), lprMs = median(prints.bareLprMs),
                 floorMs = median(prints.floorMs);
    std::printf("\nPrint request of %zu bytes, %d times each, interleaved (`bench/run.sh print` for more):\n"
                "| path | median ms |\n|---|---|\n",
                prints.jobBytes, options.prints);
    std::printf("| bare lpr | %.1f |\n| request through the broker to the floor printer, until its reply | %.1f "
                "(%.2f×) |\n| request through the broker to the tillpod, until its reply | %.1f (%.2f× bare lpr, "
                "%.2f× the floor printer) |\n",
                lprMs, floorMs, floorMs / lprMs, printMs, printMs / lprMs, printMs / floorMs);

    // ---- First reply after a broker restart ---------------------------------
    std::printf("\nFirst reply from the tillpod's own queue after the broker accepts again:\n"
                "| restart | seconds |\n|---|---|\n");
    for (const char* kind : {"graceful", "kill -9"}) {
        for (int i = 0; i < options.restarts; ++i) {
            if (std::string(kind) == "graceful") {
                broker.stop();
            } else {
                broker.kill9();
            }
            std::this_thread::sleep_for(std::chrono::seconds(1 + i * 3));  // different phases of the 5 s redial
            broker.start();
            const auto back = Clock::now();
            Requester probe(port);
            bool answered = false;
            while (!answered && secondsSince(back) < 60) answered = probe.call("7-main", "version", 250ms).has_value();
            std::printf("| %s, down %d s | %.2f%s |\n", kind, 1 + i * 3, secondsSince(back),
                        answered ? "" : " (no answer in 60 s)");
        }
    }
    return 0;
}

}  // namespace tillpod::bench
