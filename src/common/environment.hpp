#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tillpod {

using EnvMap = std::map<std::string, std::string>;

// The program's view of its environment: the variables it inherited plus every
// pair loaded from the configuration files. The real process environment is never
// changed after start-up (setenv races with every reader in other threads,
// including spawned processes); instead the main task publishes immutable
// snapshots that any task may read.
class Environment {
public:
    explicit Environment(EnvMap initial = {});

    // The inherited environment of this process, read once.
    static EnvMap fromProcess();

    std::shared_ptr<const EnvMap> snapshot() const { return current_.load(); }
    std::optional<std::string> lookup(const std::string& key) const;

    // Sets (replaces) every given pair and publishes the result. Main task only.
    void set(const EnvMap& pairs);

private:
    std::atomic<std::shared_ptr<const EnvMap>> current_;
};

// The process-wide table, filled from the inherited environment on first use.
Environment& processEnvironment();

// "KEY=VALUE" strings for execve, and a matching null-terminated pointer array.
class EnvBlock {
public:
    explicit EnvBlock(const EnvMap& env);
    char* const* data() { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

}  // namespace tillpod
