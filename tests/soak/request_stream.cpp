#include "soak/request_stream.hpp"

#include <algorithm>
#include <thread>

namespace tillpod::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

RequestStream::RequestStream(std::uint16_t brokerPort, std::vector<Target> targets, std::chrono::seconds resendAfter)
    : port_(brokerPort),
      targets_(std::move(targets)),
      resendAfter_(resendAfter),
      nextDue_(targets_.size(), Clock::now()),
      counts_(targets_.size(), 0) {}

RequestStream::~RequestStream() = default;

bool RequestStream::ensureConnected() {
    if (client_ && client_->connected()) return true;
    if (client_) connectionLost();
    const auto now = Clock::now();
    if (now < nextConnect_) return false;
    nextConnect_ = now + 1s;
    try {
        client_ = std::make_unique<AmqpTestClient>(port_);
    } catch (const std::exception&) {
        client_.reset();
        return false;
    }
    if (everConnected_) ++reconnects_;
    everConnected_ = true;
    return true;
}

void RequestStream::connectionLost() { client_.reset(); }

void RequestStream::publish(const std::string& id, Pending& request) {
    ++request.publications;
    request.lastSent = Clock::now();
    try {
        client_->publish({.queue = targets_[request.target].queue,
                          .body = request.body,
                          .correlationId = id,
                          .persistent = true});
    } catch (const std::exception&) {
        // It may or may not have reached the queue: unanswered, it is sent again.
        connectionLost();
    }
}

void RequestStream::takeReplies(std::chrono::milliseconds wait) {
    try {
        for (auto reply = client_->waitReply(wait); reply; reply = client_->waitReply(0ms)) {
            const auto found = reply->correlationId ? requests_.find(*reply->correlationId) : requests_.end();
            if (found == requests_.end()) {
                ++extraReplies_;
                ++wrongReplies_;
                continue;
            }
            Pending& request = found->second;
            ++request.replies;
            if (!targets_[request.target].rightReply(request.body, reply->body)) {
                ++wrongReplies_;
                ++wrongByTarget_[request.target];
            }
        }
    } catch (const std::exception&) {
        connectionLost();
    }
}

void RequestStream::resendOverdue() {
    const auto now = Clock::now();
    for (auto& [id, request] : requests_) {
        if (request.replies > 0 || now - request.lastSent < resendAfter_) continue;
        if (!client_) return;
        ++resent_;
        publish(id, request);
    }
}

void RequestStream::run(Clock::time_point until, bool sending) {
    auto nextResendCheck = Clock::now() + 1s;
    while (Clock::now() < until) {
        if (!ensureConnected()) {
            std::this_thread::sleep_for(200ms);
            continue;
        }
        const auto now = Clock::now();
        for (std::size_t t = 0; sending && t < targets_.size() && client_; ++t) {
            if (now < nextDue_[t]) continue;
            // Slots missed while the broker was away are not made up for.
            nextDue_[t] = std::max(nextDue_[t] + targets_[t].interval, now);
            const std::uint64_t n = ++counts_[t];
            const std::string id = targets_[t].queue + "#" + std::to_string(n);
            Pending& request = requests_[id];
            request.target = t;
            request.body = targets_[t].body(n);
            publish(id, request);
        }
        if (client_) takeReplies(10ms);
        if (client_ && Clock::now() >= nextResendCheck) {
            resendOverdue();
            nextResendCheck = Clock::now() + 1s;
        }
    }
}

void RequestStream::drain(Clock::time_point until) {
    while (Clock::now() < until && figures().unanswered > 0) run(std::min(until, Clock::now() + 1s), false);
}

RequestStream::Figures RequestStream::figures() const {
    Figures all;
    for (const auto& [queue, figures] : figuresByQueue()) {
        all.sent += figures.sent;
        all.replies += figures.replies;
        all.answered += figures.answered;
        all.duplicates += figures.duplicates;
        all.unanswered += figures.unanswered;
    }
    all.replies += extraReplies_;
    all.wrong = wrongReplies_;
    all.resent = resent_;
    all.reconnects = reconnects_;
    return all;
}

std::map<std::string, RequestStream::Figures> RequestStream::figuresByQueue() const {
    std::map<std::string, Figures> byQueue;
    for (const auto& target : targets_) byQueue[target.queue];
    for (const auto& [id, request] : requests_) {
        Figures& figures = byQueue[targets_[request.target].queue];
        ++figures.sent;
        figures.resent += request.publications - 1;
        figures.replies += request.replies;
        if (request.replies > 0) {
            ++figures.answered;
        } else {
            ++figures.unanswered;
        }
        if (request.replies > request.publications) figures.duplicates += request.replies - request.publications;
    }
    for (const auto& [target, wrong] : wrongByTarget_) byQueue[targets_[target].queue].wrong = wrong;
    return byQueue;
}

}  // namespace tillpod::testing
