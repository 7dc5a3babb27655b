#pragma once
// The scratch one thread of the kernel works in, over the workspace's arrays.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include "control/interrupted.hpp"
#include "inverse/arithmetic.hpp"
#include "inverse/kernel_block_cache.hpp"

namespace kelmora::kernel {

// One thread's scratch (or that of a supernode several threads share), over
// the workspace's arrays. Every slot is −1 between units of work.
struct WorkArea {
    std::int32_t* slotOf = nullptr;  // row → slot in the current column or block
    double* block = nullptr;
    // Per local row of the block: whether Z holds the whole column there (a
    // block may hold Z(T, T) only in L's rows' columns).
    std::uint8_t* wholeColumn = nullptr;
    // The local rows of T that are L's rows in some column of the supernode.
    std::int32_t* readSlots = nullptr;
    std::int64_t* runStart = nullptr;
    std::int32_t* runSlot = nullptr;
    std::int32_t* runLength = nullptr;
    // The blocks of finished supernodes that later ones read.
    BlockCache cache;
    // How many leading doubles of the area's two blocks hold values (zeros at
    // first), kept across calls; null when all do from the start.
    std::size_t* blockValues = nullptr;
    // How the call's terms round; the same on every area of a call.
    Arithmetic arithmetic = Arithmetic::Exact;
    // When this area asks whether to stop: the caller's question on the
    // caller's area alone, the terms counted on every area.
    StopPoll poll;
    // Set when any area stops; null when the caller's thread runs alone.
    std::atomic<bool>* abandoned = nullptr;
};

}  // namespace kelmora::kernel
