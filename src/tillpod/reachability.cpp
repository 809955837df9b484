#include "tillpod/reachability.hpp"

#include <chrono>

#include "platform/process.hpp"

namespace tillpod {

bool probeHost(const std::string& host) {
    // ping would read such a "host" as one of its options (-f floods, for one):
    // no host name or address starts with "-", so it is simply not reachable.
    if (!host.empty() && host.front() == '-') return false;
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
