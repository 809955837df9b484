#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tillpod {

// Pauses of the provisioning state machine. Tests shorten them; the program
// uses the defaults.
struct ProvisioningPauses {
    std::chrono::milliseconds offline{3000};  // between reachability probes while offline
    std::chrono::milliseconds poll{10000};    // after a poll that brought no connection string
};
void setProvisioningPauses(ProvisioningPauses pauses);

// Runs the provisioning state machine once on the main task: waits for the cloud,
// registers, prints the activation code on `lineprint` and waits for the
// attachment when a printer is known, and fetches the token; each step stores
// what it received and reloads `config`.
void checkState();

// For a queue that is served once the cloud answers (its probe failed): made
// on the main task, run on the server's task before its set-up. Logs once that
// `queue` waits, then probes the reachability host again after every offline
// pause until it answers.
std::function<void()> untilTheCloudAnswers(const std::string& queue);

// The steps, for the state machine and its tests. awaitConnection prints the
// activation receipt on `lineprint` (when a printer is known) before its first
// poll, and again before every later poll until one whole receipt got out.
void activateTillpod();
void awaitConnection();
void fetchToken();

}  // namespace tillpod
