#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tillpod::testing {

// The user and group "nobody": what a test switches to when it needs the
// permission checks that root would pass.
inline constexpr uid_t kUnprivilegedUid = 65534;
inline constexpr gid_t kUnprivilegedGid = 65534;

struct UnprivilegedRun {
    int exitStatus = -1;                // -1 when the child was killed by a signal
    std::vector<std::string> messages;  // its log entries, without date and time
};

// Runs `body` in a forked child that has given up root for kUnprivilegedUid
// (supplementary groups dropped) and sends its log entries back to the parent;
// the child exits with what `body` returns. Needs root; the caller skips when
// the tests do not run as root. Single-threaded callers only.
UnprivilegedRun runUnprivileged(const std::function<int()>& body);

// Makes `path` belong to kUnprivilegedUid with the permission bits `mode`.
void giveToUnprivileged(const std::string& path, unsigned mode);

}  // namespace tillpod::testing
