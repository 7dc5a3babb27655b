#pragma once
// What a call throws when its caller asked it to stop, and how the phases
// before the kernel ask.

#include <functional>
#include <stdexcept>

namespace kelmora {

struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

// Asks the caller's stop request once per `interval` units of a phase's work
// (positions added by the closure, columns checked or written), so that every
// phase answers Ctrl-C within milliseconds as the kernel does; throws
// Interrupted when the request says stop. Used on the caller's thread only,
// where the host expects the question. Without a request it never asks.
class StopPoll {
  public:
    // Work units between questions: a few milliseconds of the closure's work.
    static constexpr double defaultInterval = double(1 << 18);

    StopPoll() = default;
    explicit StopPoll(const std::function<bool()>* stopRequested, double interval = defaultInterval)
        : stopRequested_(stopRequested), interval_(interval), untilQuestion_(interval) {}

    void charge(double work) {
        untilQuestion_ -= work;
        if (untilQuestion_ > 0) return;
        untilQuestion_ = interval_;
        ask();
    }

    void ask() const {
        if (stopRequested_ && *stopRequested_ && (*stopRequested_)()) throw Interrupted();
    }

  private:
    const std::function<bool()>* stopRequested_ = nullptr;
    double interval_ = defaultInterval;
    double untilQuestion_ = defaultInterval;
};

}  // namespace kelmora
