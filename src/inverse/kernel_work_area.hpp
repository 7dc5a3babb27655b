#pragma once
// The scratch one thread of the kernel works in, over the workspace's arrays.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace kelmora::kernel {

// A block kept after its supernode ended, with its rows and whole-column flags:
// the supernode has several child supernodes, and only the first of them finds
// the block as the previous one.
struct KeptBlock {
    double* block = nullptr;
    std::int32_t* rows = nullptr;
    std::uint8_t* whole = nullptr;
    std::size_t order = 0;
    std::size_t doubles = 0;
};

// Kept blocks, the last on top, in arrays of fixed size: a block that does not
// fit is not kept, and its later children gather from P.
struct KeptBlocks {
    KeptBlock* entries = nullptr;
    std::size_t count = 0;
    std::size_t entryCapacity = 0;
    double* blocks = nullptr;
    std::size_t blocksUsed = 0;
    std::size_t blockCapacity = 0;
    std::int32_t* rows = nullptr;
    std::uint8_t* whole = nullptr;
    std::size_t rowsUsed = 0;
    std::size_t rowCapacity = 0;
};

// One thread's scratch (or that of a supernode several threads share), over
// the workspace's arrays. Every slot is −1 between units of work.
struct WorkArea {
    std::int32_t* slotOf = nullptr;  // row → slot in the current column or block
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
    KeptBlocks kept;
    // The previous block's own columns, and how many of its child supernodes
    // have yet to start when it is to be kept for them (0 otherwise).
    std::int32_t previousFirst = 0;
    std::int32_t previousLast = -1;
    unsigned childrenLeft = 0;
    // Per column of P: how many supernodes (counted up to 255) have their
    // first row below the diagonal there.
    const std::uint8_t* childSupernodes = nullptr;
    // Work left until this area asks whether to stop.
    double untilPoll = 0;
    // The caller's question, on the caller's area alone.
    const std::function<bool()>* stopRequested = nullptr;
    // Set when any area stops; null when the caller's thread runs alone.
    std::atomic<bool>* abandoned = nullptr;
};

}  // namespace kelmora::kernel
