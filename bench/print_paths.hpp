#pragma once

// A print request through the broker to a tillpod, until its reply, against a
// bare lpr of the same bytes on the same raw queue, measured in pairs.

#include <string>
#include <vector>

#include "bench_support.hpp"
#include "support/cups_server.hpp"

namespace tillpod::bench {

struct PrintSamples {
    std::size_t jobBytes = 0;
    std::vector<double> throughBrokerMs;
    std::vector<double> bareLprMs;
    // The same request to the floor printer, when one was given.
    std::vector<double> floorMs;
    // A "version" request on the tillpod's own queue, taken in the same pair:
    // the broker's legs and the request handling without lpr.
    std::vector<double> versionMs;
};

// `prints` rounds, rotating which path goes first; every sample starts with the
// scheduler idle. `printerQueue` is the tillpod's queue of the printer whose
// raw queue is `lprQueue`; `ownQueue` its own queue; `floorQueue`, when not
// empty, the floor printer's queue on the same raw queue.
PrintSamples comparePrintPaths(Requester& requester, const testing::CupsServer& cups, const std::string& ownQueue,
                               const std::string& printerQueue, const std::string& lprQueue, int prints,
                               const std::string& floorQueue = {});

double percentile(std::vector<double> values, double p);
double median(std::vector<double> values);

}  // namespace tillpod::bench
