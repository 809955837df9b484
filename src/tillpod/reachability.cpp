#include "tillpod/reachability.hpp"

#include <chrono>

#include "platform/process.hpp"

namespace tillpod {

bool probeHost(const std::string& host) {
    ProcessSpec spec;
    spec.argv = {"ping", host, "-c 1", "-w 3"};
    spec.stdoutMode = StdoutMode::Capture;
    // ping's own deadline is 3 s; the limit only guards against a hung name lookup.
    spec.timeout = std::chrono::seconds(30);
    auto outcome = runProcess(spec);
    return outcome && outcome->output.find(kPingAnswered) != std::string::npos;
}

bool CanPhoneHome(const Config& config) { return probeHost(reachabilityHost(config)); }

}  // namespace tillpod
