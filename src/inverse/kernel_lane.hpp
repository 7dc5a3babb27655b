#pragma once
// The scratch one thread of the kernel works in, over the workspace's arrays.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace kelmora::kernel {

// One thread's scratch (or that of a supernode several threads share), over
// the workspace's arrays. Every slot is −1 between units of work.
struct Lane {
    std::int32_t* slotOf = nullptr;        // row → slot in the current column or block
    double* block = nullptr;
    double* previousBlock = nullptr;
    std::int32_t* slotInPrevious = nullptr;  // row → local row of the previous block, −1 if not there
    std::int32_t* previousRows = nullptr;
    std::size_t previousOrder = 0;
    // Per local row of the block and of the previous one: whether Z holds the
    // whole column there (a block may hold Z(T, T) only in L's rows' columns).
    std::uint8_t* wholeColumn = nullptr;
    std::uint8_t* previousWhole = nullptr;
    // The local rows of T that are L's rows in some column of the supernode.
    std::int32_t* readSlots = nullptr;
    std::int64_t* runStart = nullptr;
    std::int32_t* runSlot = nullptr;
    std::int32_t* runLength = nullptr;
    // Work left until this lane asks whether to stop.
    double untilPoll = 0;
    // The caller's question, on the caller's lane alone.
    const std::function<bool()>* stopRequested = nullptr;
    // Set when any lane stops; null when the caller's thread runs alone.
    std::atomic<bool>* abandoned = nullptr;
};

}  // namespace kelmora::kernel
