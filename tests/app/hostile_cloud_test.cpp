// A hostile cloud against the real program. For each cloud call the tillpod
// makes (the registration, the token request at start, the attachment poll and
// the peripheral registration) the cloud simulator spoils the first answer, one
// way per case: bytes that are not JSON, a transfer cut short, half a JSON
// answer, a body over the limit, a 30 s trickle, a reset connection, a
// redirect, a 500 page, a 500 with a JSON object, and a TLS certificate made
// out to another name. The tillpod must log a clear line, end with status 1
// only where a failed token request or a malformed poll answer ends it (a poll
// without an answer or with a server's error page is repeated), leave
// tillpod.conf as it was, and go on provisioning once the cloud answers
// properly.
//
// All cases of one call run side by side, each with its own simulator, working
// directory and tillpod, in network and mount namespaces of this program's own:
// the device events the test sends reach only these tillpods, and a test root
// certificate can join the system's trusted bundle.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "apispec/cloud_simulator_process.hpp"
#include "support/background_binary.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"
#include "support/udev_sandbox.hpp"
#include "udev/uevent_builder.hpp"
#include "udev/uevent_sender.hpp"

namespace tillpod {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Nothing listens there: the queue servers' set-up fails, which is logged.
constexpr const char* kBroker = "amqp://till:brokerpw@127.0.0.1:1/%2f";
constexpr const char* kMonitoring = "Monitoring UEvent kernel message to user-space...";
constexpr const char* kPrinterEntry = "0fe6811e";
constexpr const char* kTrickleSeconds = "30";
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

enum class Call { Registration, TokenAtStart, Poll, PeripheralRegistration };

const char* nameOf(Call call) {
    switch (call) {
        case Call::Registration:
            return "Registration";
        case Call::TokenAtStart:
            return "TokenAtStart";
        case Call::Poll:
            return "Poll";
        case Call::PeripheralRegistration:
            return "PeripheralRegistration";
    }
    return "?";
}

void PrintTo(Call call, std::ostream* out) { *out << nameOf(call); }

const char* const kBehaviours[] = {"garbage", "truncated", "cut-json", "oversize", "trickle",
                                   "reset",   "redirect",  "error500", "error500-json", "wrong-name"};

// A root certificate in the system's bundle (inside this program's mount
// namespace) and two server certificates it signed: one for 127.0.0.1, one
// for another name.
class Certificates {
public:
    Certificates() {
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 dir_.file("root.key"), "-out", dir_.file("root.pem"), "-days", "2", "-subj", "/CN=tillpod test root",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
        sign("server", "127.0.0.1", "IP:127.0.0.1");
        sign("wrong", "cloud.other.example", "DNS:cloud.other.example");
        dir_.write("bundle.pem", testing::readFile(kSystemBundle) + testing::readFile(dir_.file("root.pem")));
        if (::mount(dir_.file("bundle.pem").c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) != 0) {
            throw std::runtime_error("cannot mount the test bundle over " + std::string(kSystemBundle));
        }
    }
    ~Certificates() { ::umount2(kSystemBundle, MNT_DETACH); }

    std::vector<std::string> simulatorArgs() const {
        return {"--tls-cert", dir_.file("server.pem"), "--tls-key", dir_.file("server.key"),
                "--wrong-name-cert", dir_.file("wrong.pem"), "--wrong-name-key", dir_.file("wrong.key")};
    }

private:
    void openssl(std::vector<std::string> args) const {
        args.insert(args.begin(), "/usr/bin/openssl");
        const auto run = testing::runBinary(args, dir_.path(), {{"PATH", "/usr/bin:/bin"}});
        if (run.exitStatus != 0) throw std::runtime_error("openssl failed: " + run.err);
    }

    void sign(const std::string& name, const std::string& commonName, const std::string& altName) const {
        openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 dir_.file(name + ".key"), "-out", dir_.file(name + ".csr"), "-subj", "/CN=" + commonName});
        dir_.write(name + ".ext", "subjectAltName=" + altName + "\nbasicConstraints=CA:FALSE\n");
        openssl({"x509", "-req", "-in", dir_.file(name + ".csr"), "-CA", dir_.file("root.pem"), "-CAkey",
                 dir_.file("root.key"), "-CAcreateserial", "-days", "2", "-extfile", dir_.file(name + ".ext"), "-out",
                 dir_.file(name + ".pem")});
    }

    testing::TempDir dir_;
};

const Certificates& certificates() {
    static const Certificates made;
    return made;
}

// The state file's pairs.
std::map<std::string, std::string> readState(const testing::TempDir& dir) {
    std::map<std::string, std::string> values;
    if (!dir.exists("tillpod.conf")) return values;
    std::istringstream lines(dir.read("tillpod.conf"));
    for (std::string line; std::getline(lines, line);) {
        if (const auto equals = line.find('='); equals != std::string::npos) {
            values[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return values;
}

std::string stateFile(const json& tillpod, const std::string& connection, const std::string& token) {
    return "TILLPOD_IDENTIFIER=" + tillpod["deviceIdentifier"].get<std::string>() +
           "\nTILLPOD_ACTIVATION_CODE=" + tillpod["activationCode"].get<std::string>() +
           "\nTILLPOD_TILLPOD_ID=" + std::to_string(tillpod["tillpodId"].get<int>()) +
           "\nTILLPOD_CONNECTION_STRING=" + connection + "\nTILLPOD_PERIPHERALS=\nTILLPOD_TOKEN=" + token + "\n";
}

const char* const kFreshState =
    "TILLPOD_IDENTIFIER=\nTILLPOD_ACTIVATION_CODE=\nTILLPOD_TILLPOD_ID=0\nTILLPOD_CONNECTION_STRING=\n"
    "TILLPOD_PERIPHERALS=\nTILLPOD_TOKEN=\n";

// A receipt printer arrives, as the udev daemon would announce it.
void plugPrinter() {
    testing::sendUevent(testing::UdevMessage{{"ACTION=add", "DEVPATH=/devices/virtual/usbmisc/lp0",
                                              "SUBSYSTEM=usbmisc", "DEVICETYPE=LP", "VENDORID=0fe6",
                                              "PRODUCTID=811e", "MANUFACTURER=ACME", "PRODUCT=Receipt 80"}}
                            .bytes());
}

// What the spoiled answer must lead to.
struct Expected {
    std::string line;  // a regular expression for the tillpod's log; empty for none
    bool endsProcess = false;
};

Expected expectedFor(Call call, const std::string& behaviour) {
    const std::string path = call == Call::Registration             ? "/api/tillpods"
                             : call == Call::PeripheralRegistration ? "/api/tillpods/[0-9]+/peripherals"
                                                                    : "/api/tillpods/[0-9]+";
    const std::string record = call == Call::Registration             ? "TillpodAutoRegisterResponse"
                               : call == Call::PeripheralRegistration ? "TillpodPeripheralResponse"
                                                                      : "TillpodTokenResponse";
    const std::string transport = "Post \"https?://127\\.0\\.0\\.1:[0-9]+" + path + "\": ";
    const bool peripheral = call == Call::PeripheralRegistration;
    Expected expected;
    // A failed token request ends the process; an answer that decodes does not.
    // The poll waits out an answer that never came whole and a server's error
    // page (polling goes on), and ends the process on a malformed answer.
    const bool pollWaitsItOut = behaviour == "truncated" || behaviour == "reset" || behaviour == "error500" ||
                                behaviour == "wrong-name";
    expected.endsProcess = (call == Call::TokenAtStart && behaviour != "trickle" && behaviour != "error500-json") ||
                           (call == Call::Poll && (behaviour == "garbage" || behaviour == "cut-json" ||
                                                   behaviour == "oversize" || behaviour == "redirect"));
    if (behaviour == "garbage") {
        expected.line = "decoding " + record + ": body is not valid JSON \\(error at byte 1\\)";
    } else if (behaviour == "truncated") {
        expected.line = transport + "transfer closed with [0-9]+ bytes remaining to read";
    } else if (behaviour == "cut-json") {
        expected.line = "decoding " + record + ": body is not valid JSON \\(error at byte [0-9]+\\)";
    } else if (behaviour == "oversize") {
        expected.line = transport + "response body is larger than the limit of 1048576 bytes";
    } else if (behaviour == "reset") {
        expected.line = transport + "Recv failure: Connection reset by peer";
    } else if (behaviour == "redirect") {
        expected.line = peripheral ? "peripheral registration refused with status 307, a redirect to " + path
                                   : "decoding " + record + ": empty body \\(an answer of status 307, a redirect to " +
                                         path + "\\)";
    } else if (behaviour == "error500") {
        expected.line = peripheral ? std::string("peripheral registration refused with status 500")
                                   : "decoding " + record +
                                         ": body is not valid JSON \\(error at byte 1\\) \\(an answer of status 500\\)";
    } else if (behaviour == "error500-json") {
        expected.line = call == Call::Registration ? "The cloud answered the registration with status 500"
                        : call == Call::TokenAtStart
                            ? "The cloud answered the token request with status 500; the token stays empty until "
                              "the next start"
                        : call == Call::Poll ? "The cloud answered the poll with status 500; polling goes on"
                                             : "peripheral registration refused with status 500";
    } else if (behaviour == "wrong-name") {
        expected.line = transport + "SSL: no alternative certificate subject name matches target host name "
                                    "'127\\.0\\.0\\.1'";
    }
    if (call == Call::Poll && pollWaitsItOut) expected.line += "; polling goes on";
    return expected;
}

// One spoiled answer: its own simulator, working directory and tillpod.
class Case {
public:
    Case(Call call, std::string behaviour) : call_(call), behaviour_(std::move(behaviour)) {
        const char* operation = call == Call::Registration             ? "register"
                                : call == Call::PeripheralRegistration ? "peripherals"
                                                                       : "token";
        std::vector<std::string> args = {"--auto-attach-after", "0", "--connection-string", kBroker,
                                         "--trickle-seconds", kTrickleSeconds};
        if (behaviour_ == "wrong-name") {
            const auto tls = certificates().simulatorArgs();
            args.insert(args.end(), tls.begin(), tls.end());
        } else {
            args.insert(args.end(), {"--misbehave", std::string(operation) + "=" + behaviour_});
        }
        cloud_ = std::make_unique<testing::CloudSimulator>(args);
        dir_.write(".env", "TILLPOD_CORE_API_URL=" + cloud_->baseUrl() + "\nTILLPOD_REACHABILITY_HOST=127.0.0.1\n");
        writeStartingState();
    }

    const std::string& name() const { return behaviour_; }
    bool trickles() const { return behaviour_ == "trickle"; }
    const testing::TempDir& dir() const { return dir_; }

    void startTillpod() {
        if (tillpod_) earlierOutput_ += tillpod_->output();
        tillpod_ = std::make_unique<testing::BackgroundBinary>(
            std::vector<std::string>{testing::tillpodBinary(), "-v"}, dir_.path(),
            std::map<std::string, std::string>{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                                               {"CUPS_SERVER", dir_.file("no-scheduler.sock")}});
    }

    testing::BackgroundBinary& tillpod() { return *tillpod_; }
    std::string output() const { return earlierOutput_ + (tillpod_ ? tillpod_->output() : ""); }

    // Waits until the log has a line that `pattern` matches.
    bool waitForLine(const std::string& pattern, std::chrono::seconds timeout) const {
        const std::regex wanted(pattern);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!std::regex_search(tillpod_->output(), wanted)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }

    // Waits until the state file shows what a call that worked stores.
    bool waitForState(const std::function<bool(const std::map<std::string, std::string>&)>& done,
                      std::chrono::seconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done(readState(dir_))) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }

    // The state file before the spoiled answer.
    const std::string& startingState() const { return startingState_; }

    // The tillpod this simulator registered, and whether it was attached.
    json registered() const {
        const json tillpods = cloud_->tillpods();
        const std::string identifier = readState(dir_)["TILLPOD_IDENTIFIER"];
        for (const auto& tillpod : tillpods) {
            if (tillpod["deviceIdentifier"] == identifier) return tillpod;
        }
        return json();
    }

    // Ends a running tillpod as a shutdown does: status 0.
    void shutDown() {
        if (!tillpod_->running()) return;
        tillpod_->signal(SIGTERM);
        const auto status = tillpod_->waitForExit(10s);
        ASSERT_TRUE(status.has_value()) << name() << ": still running after SIGTERM";
        ASSERT_TRUE(WIFEXITED(*status)) << name() << ": ended by signal " << WTERMSIG(*status);
        EXPECT_EQ(WEXITSTATUS(*status), 0) << name();
    }

private:
    // The state the call starts from, made through the simulator's plain side
    // (with answers that are not spoiled).
    void writeStartingState() {
        if (call_ == Call::Registration) {
            startingState_ = kFreshState;  // tillpod creates it
            return;
        }
        const json tillpod = json::parse(testing::plainHttp(cloud_->port(), "POST", "/api/tillpods", "{}").body);
        std::string connection;
        std::string token;
        if (call_ != Call::Poll) {
            EXPECT_TRUE(cloud_->attach(tillpod["activationCode"]));
            connection = kBroker;
        }
        if (call_ == Call::PeripheralRegistration) {
            const json answer = json::parse(
                testing::plainHttp(cloud_->port(), "POST", "/api/tillpods/" + std::to_string(tillpod["tillpodId"].get<int>()),
                                   json({{"deviceIdentifier", tillpod["deviceIdentifier"]}}).dump())
                    .body);
            token = answer["tillpodToken"];
        }
        startingState_ = stateFile(tillpod, connection, token);
        dir_.write("tillpod.conf", startingState_, 0600);
    }

    Call call_;
    std::string behaviour_;
    testing::TempDir dir_;
    std::unique_ptr<testing::CloudSimulator> cloud_;
    std::unique_ptr<testing::BackgroundBinary> tillpod_;
    std::string earlierOutput_;
    std::string startingState_;
};

bool complete(const std::map<std::string, std::string>& state) {
    return !state.empty() && !state.at("TILLPOD_IDENTIFIER").empty() && state.at("TILLPOD_CONNECTION_STRING") == kBroker &&
           !state.at("TILLPOD_TOKEN").empty() && state.at("TILLPOD_PERIPHERALS") == kPrinterEntry;
}

class HostileCloud : public ::testing::TestWithParam<Call> {
protected:
    void startAll() {
        for (const char* behaviour : kBehaviours) cases_.push_back(std::make_unique<Case>(GetParam(), behaviour));
        for (auto& c : cases_) c->startTillpod();
    }

    void waitAllMonitoring() {
        for (auto& c : cases_) ASSERT_TRUE(c->tillpod().waitForOutput(kMonitoring, 30s)) << c->name() << c->output();
    }

    // What the call stores when it works: the test waits for it after a trickle.
    bool callDone(const std::map<std::string, std::string>& state) const {
        if (state.empty()) return false;
        switch (GetParam()) {
            case Call::Registration:
                return !state.at("TILLPOD_IDENTIFIER").empty();
            case Call::TokenAtStart:
                return !state.at("TILLPOD_TOKEN").empty();
            case Call::Poll:
                return !state.at("TILLPOD_CONNECTION_STRING").empty();
            case Call::PeripheralRegistration:
                return state.at("TILLPOD_PERIPHERALS") == kPrinterEntry;
        }
        return false;
    }

    // The spoiled answer: a clear line, the end of the process where a failed
    // poll or token request ends it, and the state file as it was.
    void checkSpoiledAnswers() {
        // The quick ones first: a poll answered by a 500 with an object is
        // repeated 10 s later, and then the state file changes as it should.
        for (auto& c : cases_) {
            SCOPED_TRACE(c->name());
            if (c->trickles()) continue;
            const Expected expected = expectedFor(GetParam(), c->name());
            EXPECT_TRUE(c->waitForLine(expected.line, 30s)) << "no line matching " << expected.line << " in\n"
                                                            << c->output();
            EXPECT_EQ(c->dir().read("tillpod.conf"), c->startingState());
            if (expected.endsProcess) {
                const auto status = c->tillpod().waitForExit(15s);
                ASSERT_TRUE(status.has_value()) << "still running:\n" << c->output();
                ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << c->output();
                EXPECT_EQ(WEXITSTATUS(*status), 1);
            } else {
                EXPECT_TRUE(c->tillpod().running()) << c->output();
            }
        }
        for (auto& c : cases_) {
            SCOPED_TRACE(c->name());
            if (!c->trickles()) continue;
            // Slow, but a whole answer within the request's bound: it is taken.
            EXPECT_TRUE(c->waitForState([&](const auto& state) { return callDone(state); }, 75s)) << c->output();
        }
    }

    // Provisioning, or the peripheral, completed against the proper cloud, and
    // nothing secret in any log.
    void checkCompleted() {
        for (auto& c : cases_) {
            SCOPED_TRACE(c->name());
            EXPECT_TRUE(c->waitForState(complete, 45s)) << c->dir().read("tillpod.conf") << c->output();
            const json registered = c->registered();
            ASSERT_TRUE(registered.is_object()) << "the state names no tillpod of the cloud";
            EXPECT_TRUE(registered["attached"].get<bool>());
            const std::string output = c->output();
            EXPECT_EQ(output.find("brokerpw"), std::string::npos);
            EXPECT_EQ(output.find(readState(c->dir())["TILLPOD_TOKEN"]), std::string::npos);
            c->shutDown();
        }
    }

    std::vector<std::unique_ptr<Case>> cases_;
};

TEST_P(HostileCloud, EverySpoiledAnswerIsSurvived) {
    startAll();
    const Call call = GetParam();
    if (call == Call::Poll || call == Call::PeripheralRegistration) {
        // The poll follows the activation receipt for an arriving printer; the
        // peripheral registration is that printer's.
        waitAllMonitoring();
        plugPrinter();
    }
    checkSpoiledAnswers();
    if (HasFatalFailure()) return;

    // From here on the cloud answers properly.
    switch (call) {
        case Call::Registration:
            // Still waiting for devices: an arriving printer runs provisioning again.
            waitAllMonitoring();
            plugPrinter();
            break;
        case Call::TokenAtStart:
            // The token is fetched again at the next start.
            for (auto& c : cases_) {
                if (c->trickles()) continue;
                c->shutDown();
                c->startTillpod();
            }
            waitAllMonitoring();
            plugPrinter();
            break;
        case Call::Poll:
            for (auto& c : cases_) {
                if (!c->tillpod().running()) c->startTillpod();
            }
            waitAllMonitoring();
            plugPrinter();
            break;
        case Call::PeripheralRegistration:
            plugPrinter();
            break;
    }
    checkCompleted();
}

INSTANTIATE_TEST_SUITE_P(Calls, HostileCloud,
                         ::testing::Values(Call::Registration, Call::TokenAtStart, Call::Poll,
                                           Call::PeripheralRegistration),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

}  // namespace
}  // namespace tillpod

int main(int argc, char** argv) {
    // Before any thread exists: the namespaces are the whole program's.
    tillpod::testing::UdevSandbox::enterNamespaces();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
