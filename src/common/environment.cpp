/*
 * Holds the environment as an immutable map behind an atomic pointer: set() publishes a changed
 * copy, while readers keep whichever snapshot they loaded. EnvBlock turns such a map into the
 * array form that execve takes.
 */
#include "common/environment.hpp"

#include <unistd.h>

namespace tillpod {

Environment::Environment(EnvMap initial)
    : current_(std::make_shared<const EnvMap>(std::move(initial))) {}

EnvMap Environment::fromProcess() {
    EnvMap env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto eq = text.find('=');
        // Entries without "=" are skipped. The split is at the first one, so "A=b=c" gives A the
        // value "b=c".
        if (eq == std::string::npos) continue;
        // The first occurrence wins, as getenv() would see it.
        env.emplace(text.substr(0, eq), text.substr(eq + 1));
    }
    return env;
}

std::optional<std::string> Environment::lookup(const std::string& key) const {
    const auto env = snapshot();
    const auto it = env->find(key);
    if (it == env->end()) return std::nullopt;
    return it->second;
}

void Environment::set(const EnvMap& pairs) {
    // Load, copy and store are separate steps: two overlapping calls could lose one caller's
    // pairs, hence the single writer.
    auto next = std::make_shared<EnvMap>(*snapshot());
    for (const auto& [key, value] : pairs) {
        // A variable needs a name without "=" or NUL; anything else cannot be passed on.
        if (key.empty() || key.find_first_of(std::string_view("=\0", 2)) != std::string::npos) continue;
        (*next)[key] = value;
    }
    current_.store(std::move(next));
}

Environment& processEnvironment() {
    static Environment environment(Environment::fromProcess());
    return environment;
}

EnvBlock::EnvBlock(const EnvMap& env) {
    strings_.reserve(env.size());
    for (const auto& [key, value] : env) strings_.push_back(key + "=" + value);
    pointers_.reserve(strings_.size() + 1);
    // Taken only once strings_ is complete, since a reallocation could move the characters. The
    // pointers stay valid only as long as this block lives.
    for (auto& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
}

}  // namespace tillpod
