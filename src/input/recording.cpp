/*
 * Stores the steps and input events it is handed instead of performing them, so that they can be
 * read back later. The executor counts each call, then either returns the configured error or
 * appends the step with its time. The backend's senders only format text and leave the choice
 * between failing and appending to note(). One mutex per object guards what changes, and the
 * readers return copies that later recording does not alter.
 */
#include "input/recording.h"

#include <fmt/format.h>

namespace zolt {

Status RecordingExecutor::exec(const Step& step) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mu_);
        // Counted before the failure test, so a failing call uses up its index: with failAt = 1
        // the second call fails and the third, index 2, succeeds.
        const std::size_t index = calls_++;
        if (options_.failAt && *options_.failAt == index)
            return std::unexpected(options_.failWith);
        recorded_.push_back({step, now});
    }
    // Outside the lock, so another thread can look at the record during a long wait.
    if (options_.realSleep && step.Kind == "sleep")
        preciseSleep(step.MS);
    return {};
}

std::vector<RecordedStep> RecordingExecutor::recorded() const {
    std::lock_guard lock(mu_);
    return recorded_;
}

std::vector<Step> RecordingExecutor::steps() const {
    std::lock_guard lock(mu_);
    std::vector<Step> out;
    out.reserve(recorded_.size());
    for (const auto& r : recorded_)
        out.push_back(r.step);
    return out;
}

std::vector<std::string> RecordingExecutor::texts() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.reserve(recorded_.size());
    for (const auto& r : recorded_)
        out.push_back(r.step.String());
    return out;
}

std::size_t RecordingExecutor::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

void RecordingExecutor::clear() {
    std::lock_guard lock(mu_);
    recorded_.clear();
    // Indexes restart at 0, so a configured failAt can strike again after a clear.
    calls_ = 0;
}

std::vector<std::string> RecordingBackend::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

void RecordingBackend::failWith(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
}

Status RecordingBackend::note(std::string event) {
    std::lock_guard lock(mu_);
    // The stored error is copied, not consumed: calls keep failing until failWith() is given an
    // empty optional.
    if (fail_)
        return std::unexpected(*fail_);
    events_.push_back(std::move(event));
    return {};
}

Status RecordingBackend::sendKey(std::uint16_t vk, bool release) {
    return note(fmt::format("key 0x{:02X} {}", vk, release ? "up" : "down"));
}

Status RecordingBackend::sendButton(const std::string& button, bool press) {
    return note(fmt::format("button {} {}", button, press ? "down" : "up"));
}

Status RecordingBackend::sendWheel(int delta) {
    return note(fmt::format("wheel {}", delta));
}

}  // namespace zolt
