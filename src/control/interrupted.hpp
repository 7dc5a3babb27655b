#pragma once
// What a call throws when its caller asked it to stop, and how the phases
// before the kernel ask.

#include <functional>
#include <stdexcept>

namespace kelmora {

struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

// Asks the caller's stop request once per `interval` units of work (positions
// added by the closure, columns checked or written, the kernel's terms), so
// that every phase answers Ctrl-C within milliseconds; throws Interrupted when
// the request says stop. Asks on the caller's thread only, where the host
// expects the question. Without a request it never asks but still counts: the
// kernel's other threads count their work with one, to look at the same
// intervals whether a thread has stopped.
class StopPoll {
  public:
    // Work units between questions: a few milliseconds of the closure's work.
    static constexpr double defaultInterval = double(1 << 18);

    StopPoll() = default;
    explicit StopPoll(const std::function<bool()>* stopRequested, double interval = defaultInterval)
        : stopRequested_(stopRequested), interval_(interval), untilQuestion_(interval) {}

    // Counts `work`; true once an interval is full, and the count starts over.
    bool due(double work) {
        untilQuestion_ -= work;
        if (untilQuestion_ > 0) return false;
        untilQuestion_ = interval_;
        return true;
    }

    void charge(double work) {
        if (due(work)) ask();
    }

    // Whether the caller asks to stop now; false without a request.
    bool requested() const { return stopRequested_ && *stopRequested_ && (*stopRequested_)(); }

    void ask() const {
        if (requested()) throw Interrupted();
    }

  private:
    const std::function<bool()>* stopRequested_ = nullptr;
    double interval_ = defaultInterval;
    double untilQuestion_ = defaultInterval;
};

}  // namespace kelmora
