/*
 * Launches the servers to be compared, sends them requests over one AMQP connection and reads
 * their cost from /proc. Each start function creates the temporary directory first, then the
 * process that is given its path; waitForConsumers then tells when the queues are being served and
 * a Requester can call them. The /proc readers keep no state and give 0 for what they cannot read,
 * so CPU use over a period is the difference of two readings. The only process-wide state is the
 * path set by useTillpodBinary, which affects tillpods started after it.
 */
#include "bench_support.hpp"

#include <amqp_tcp_socket.h>
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/amqp_test_client.hpp"

namespace tillpod::bench {

namespace {

void check(const amqp_rpc_reply_t& reply, const char* what) {
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error(std::string("requester: ") + what);
}

// Borrows the string's memory without copying, so the string must outlive the library call that
// gets the result. The cast is needed because amqp_bytes_t holds a non-const pointer.
amqp_bytes_t bytesOf(const std::string& text) { return {text.size(), const_cast<char*>(text.data())}; }

// Copies the bytes, so the text stays valid after the library releases or reuses its buffers.
std::string textOf(amqp_bytes_t bytes) { return {static_cast<const char*>(bytes.bytes), bytes.len}; }

// Gives the rest of the line after "key:", leading blanks and unit included, or an empty string
// when the process is gone or has no such line. Callers parse it with a stream into a variable
// preset to 0, so an absent field reads as 0.
std::string statusField(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
    }
    return {};
}

}  // namespace

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

Requester::Requester(std::uint16_t port) : conn_(amqp_new_connection()) {
    amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
    if (socket == nullptr || amqp_socket_open(socket, "127.0.0.1", port) != AMQP_STATUS_OK) {
        // The destructor does not run when a constructor throws, so the connection is released
        // here; that frees its socket too.
        amqp_destroy_connection(conn_);
        throw std::runtime_error("requester: cannot connect");
    }
    check(amqp_login(conn_, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest"), "login");
    amqp_channel_open(conn_, 1);
    check(amqp_get_rpc_reply(conn_), "channel.open");
    // The empty name makes the broker choose one. The queue is exclusive and auto-deleted, so it
    // goes away with this connection.
    auto* declared = amqp_queue_declare(conn_, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    check(amqp_get_rpc_reply(conn_), "queue.declare");
    // The name lies in memory owned by the library, so it is copied. The check before it matters:
    // after a failed declare the pointer is null.
    replyQueue_ = textOf(declared->queue);
    amqp_basic_consume(conn_, 1, bytesOf(replyQueue_), amqp_empty_bytes, 0, 1, 1, amqp_empty_table);
    check(amqp_get_rpc_reply(conn_), "basic.consume");
}

Requester::~Requester() {
    (void)amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
}

void Requester::send(const std::string& queue, const std::string& body, const std::string& correlationId) {
    amqp_basic_properties_t properties{};
    // The library sends only the properties whose flag is set here; filling in the field alone
    // would have no effect.
    properties._flags = AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG;
    properties.reply_to = bytesOf(replyQueue_);
    properties.correlation_id = bytesOf(correlationId);
    // The empty exchange name is the default exchange, which routes by queue name. Success means
    // the message was handed to the socket, not that a queue took it: without the mandatory flag,
    // the broker silently drops a message for an unknown queue.
    if (amqp_basic_publish(conn_, 1, amqp_empty_bytes, bytesOf(queue), 0, 0, &properties, bytesOf(body)) !=
        AMQP_STATUS_OK) {
        throw std::runtime_error("requester: publish failed");
    }
}

std::optional<Requester::Reply> Requester::receive(std::chrono::milliseconds timeout) {
    // Lets the library reuse memory of earlier frames; replies already returned hold their own
    // copies.
    amqp_maybe_release_buffers(conn_);
    // Splits the milliseconds into whole seconds and microseconds: 1500 ms becomes 1 s and 500000
    // us.
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    amqp_envelope_t envelope;
    const amqp_rpc_reply_t result = amqp_consume_message(conn_, &envelope, &tv, 0);
    // Only a timeout counts as "no reply"; a lost connection or any other failure throws below.
    if (result.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && result.library_error == AMQP_STATUS_TIMEOUT) {
        return std::nullopt;
    }
    check(result, "consuming a reply");
    Reply reply;
    if (envelope.message.properties._flags & AMQP_BASIC_CORRELATION_ID_FLAG) {
        reply.correlationId = textOf(envelope.message.properties.correlation_id);
    }
    reply.body = textOf(envelope.message.body);
    amqp_destroy_envelope(&envelope);
    return reply;
}

// The ids run "call-1", "call-2" and so on, so a late reply to an earlier call that timed out is
// recognised and dropped. The timeout starts after the publish, and dropped replies do not extend
// it.
std::optional<Requester::Reply> Requester::call(const std::string& queue, const std::string& body,
                                                std::chrono::milliseconds timeout) {
    const std::string id = "call-" + std::to_string(++next_);
    send(queue, body, id);
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast rounds down, so with 0.4 ms left it gives 0; the floor of 1 ms still makes that
        // a real wait.
        auto reply = receive(std::max(left, std::chrono::milliseconds(1)));
        if (reply && reply->correlationId == id) return reply;
    }
    return std::nullopt;
}

double cpuSeconds(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return 0;
    unsigned long long total = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
        unsigned long long onCpu = 0;
        // The first number in schedstat is the thread's time on a CPU in nanoseconds. A thread
        // that ended since the directory was listed fails to open and adds nothing.
        if (stat >> onCpu) total += onCpu;
    }
    ::closedir(dir);
    return static_cast<double>(total) / 1e9;
}

long contextSwitches(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return 0;
    long total = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        for (std::string line; std::getline(status, line);) {
            // Matches both voluntary_ctxt_switches and nonvoluntary_ctxt_switches, so each thread
            // adds two counts.
            if (line.find("ctxt_switches:") != std::string::npos) total += std::atol(line.c_str() + line.find(':') + 1);
        }
    }
    ::closedir(dir);
    return total;
}

double rssMiB(pid_t pid) {
    std::istringstream field(statusField(pid, "VmRSS"));
    double kib = 0;
    // The kernel gives the value in kB; reading stops at the unit, and 5120 kB comes out as 5.0
    // MiB.
    field >> kib;
    return kib / 1024.0;
}

Resident residentMiB(pid_t pid) {
    auto field = [pid](const char* key) {
        std::istringstream text(statusField(pid, key));
        double kib = 0;
        text >> kib;
        return kib / 1024.0;
    };
    return {field("VmRSS"), field("RssAnon"), field("RssFile")};
}

int threadCount(pid_t pid) {
    std::istringstream field(statusField(pid, "Threads"));
    int threads = 0;
    field >> threads;
    return threads;
}

Server startFloor(std::uint16_t port, const std::string& queue) {
    // The process starts as null because its launch needs the path of the directory created here.
    // Members are destroyed in reverse order, so the process goes before its directory.
    Server server{"floor (rabbitmq-c, 1 thread)", queue, std::make_unique<testing::TempDir>(), nullptr};
    server.process = std::make_unique<testing::BackgroundBinary>(
        std::vector<std::string>{BENCH_FLOOR_SERVER, std::to_string(port), queue}, server.dir->path(),
        std::map<std::string, std::string>{});
    return server;
}

Server startFloorPrinter(std::uint16_t port, const std::string& queue, const std::string& lprQueue,
                         const std::string& cupsSocket) {
    Server server{"floor printer (rabbitmq-c, 1 thread)", queue, std::make_unique<testing::TempDir>(), nullptr};
    // CUPS_SERVER directs lpr to the given scheduler instead of the system's own.
    std::map<std::string, std::string> env{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"CUPS_SERVER", cupsSocket}};
    if (const char* tmp = std::getenv("TMPDIR")) env["TMPDIR"] = tmp;
    server.process = std::make_unique<testing::BackgroundBinary>(
        std::vector<std::string>{BENCH_FLOOR_SERVER, std::to_string(port), queue, lprQueue}, server.dir->path(), env);
    return server;
}

Server startPika(std::uint16_t port, const std::string& queue) {
    Server server{"pika (Python)", queue, std::make_unique<testing::TempDir>(), nullptr};
    server.process = std::make_unique<testing::BackgroundBinary>(
        std::vector<std::string>{"/usr/bin/python3", std::string(TILLPOD_SOURCE_TREE) + "/bench/pika_server.py",
                                 std::to_string(port), queue},
        server.dir->path(), std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
    return server;
}

namespace {
std::string& chosenTillpodBinary() {
    // Created on first use, so it is ready whatever the order in which the program's other statics
    // are initialised.
    static std::string path;
    return path;
}
}  // namespace

void useTillpodBinary(std::string path) { chosenTillpodBinary() = std::move(path); }

std::string tillpodBinary() {
    const std::string& chosen = chosenTillpodBinary();
    return chosen.empty() ? BENCH_TILLPOD : chosen;
}

void writeTillpodFiles(const TillpodSetup& setup, testing::TempDir& dir) {
    std::string peripherals;
    // Joins the entries with commas and none at the ends: two entries give "a,b", an empty list
    // gives an empty value.
    for (const auto& entry : setup.peripherals) peripherals += (peripherals.empty() ? "" : ",") + entry;
    dir.write(".env", "");
    dir.write("tillpod.conf",
              "TILLPOD_CONNECTION_STRING=" + setup.connectionString + "\nTILLPOD_TILLPOD_ID=" +
                  std::to_string(setup.id) + "\nTILLPOD_IDENTIFIER=" + setup.identifier +
                  "\nTILLPOD_ACTIVATION_CODE=BENCH\nTILLPOD_PERIPHERALS=" + peripherals +
                  "\nTILLPOD_TOKEN=" + setup.token + "\n",
              0600);
}

std::map<std::string, std::string> tillpodEnvironment(const TillpodSetup& setup) {
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
        {"TILLPOD_CORE_API_URL", setup.coreApiUrl},
        {"TILLPOD_REACHABILITY_HOST", "127.0.0.1"},
    };
    // Job files go where the bench's own do (in memory when run.sh chose it).
    if (const char* tmp = std::getenv("TMPDIR")) env["TMPDIR"] = tmp;
    // Applied last, so a caller's entry replaces a default with the same name, PATH included.
    for (const auto& [key, value] : setup.extraEnv) env[key] = value;
    return env;
}

Server startTillpod(const TillpodSetup& setup) {
    Server server{"tillpod", std::to_string(setup.id) + "-main", std::make_unique<testing::TempDir>(), nullptr};
    // The files must be in place before the launch below, since the tillpod takes its settings
    // from them.
    writeTillpodFiles(setup, *server.dir);
    // Without -v and without a system log here, the log goes to standard
    // error: a file, as a log daemon would take it.
    server.process = std::make_unique<testing::BackgroundBinary>(
        std::vector<std::string>{tillpodBinary()}, server.dir->path(),
        tillpodEnvironment(setup));
    return server;
}

std::string loadAverage() {
    char load[64] = {};
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fgets(load, sizeof load, f) == nullptr) load[0] = '\0';
        std::fclose(f);
    }
    // Keeps the first of the averages: "0.42 0.37 0.30 1/234 5678" becomes "0.42". An unreadable
    // file gives an empty string.
    if (char* end = std::strchr(load, ' ')) *end = '\0';
    return load;
}

bool waitForConsumers(std::uint16_t port, const std::vector<std::string>& queues, std::chrono::seconds timeout) {
    // One deadline covers the whole list. Queues are awaited in turn, but those further down gain
    // their consumers meanwhile, so the wait is about that of the slowest. A queue is looked at
    // once before the deadline is tested, so one already served passes even when time is up.
    const auto deadline = Clock::now() + timeout;
    testing::AmqpTestClient client(port);
    for (const auto& queue : queues) {
        for (;;) {
            try {
                if (client.queueState(queue).consumerCount > 0) break;
            } catch (const testing::AmqpServerError&) {
                // not declared yet
            }
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return true;
}

}  // namespace tillpod::bench
