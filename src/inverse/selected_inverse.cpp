#include "inverse/selected_inverse.hpp"

#include <algorithm>
#include <cmath>

#include "inverse/kernel_steps.hpp"
#include "inverse/parallel_kernel.hpp"
#include "control/checked_buffer.hpp"

namespace kelmora {
namespace {

// One work area's arrays, at the given offsets of the workspace's.
struct AreaOffsets {
    std::int64_t slots = 0;
    std::int64_t blocks = 0;
    std::int64_t previousRows = 0;
    std::int64_t wholeColumns = 0;
    std::int64_t runStarts = 0;
    std::int64_t runSlots = 0;
};

// A work area with `blocks` dense blocks of its own (0 or 2).
void advance(AreaOffsets& at, std::int64_t n, const BlockSizes& sizes, std::int64_t blocks) {
    at.slots += 2 * n;
    at.blocks = checkedMulAdd(blocks, sizes.blockSize(), at.blocks);
    at.previousRows += sizes.order;
    at.wholeColumns += 2 * sizes.order;
    at.runStarts += sizes.width + 1;
    at.runSlots += sizes.slots;
}

kernel::WorkArea areaAt(KernelWorkspace& ws, std::int64_t n, const AreaOffsets& at, const BlockSizes& sizes,
                        std::int64_t blocks) {
    kernel::WorkArea area;
    area.slotOf = ws.slots.data() + at.slots;
    area.cache.slotInPrevious = area.slotOf + n;
    if (blocks > 0) {
        area.block = ws.blocks.data() + at.blocks;
        area.cache.previous.block = area.block + sizes.blockSize();
    }
    area.cache.previous.rows = ws.previousRows.data() + at.previousRows;
    area.wholeColumn = ws.wholeColumns.data() + at.wholeColumns;
    area.cache.previous.whole = area.wholeColumn + sizes.order;
    area.readSlots = ws.readSlots.data() + at.previousRows;
    area.runStart = ws.runStarts.data() + at.runStarts;
    area.runSlot = ws.runSlots.data() + at.runSlots;
    area.runLength = ws.runLengths.data() + at.runSlots;
    return area;
}

// A supernode's later children find their Z(T, T) in a copy of its block.
// Along a path of the tree the blocks shrink, on grids about geometrically, so
// four blocks of the largest kept order hold every level of them (two of the
// largest block, when all are smaller). On more threads each takes smaller
// subtrees, whose tops the threads share, and all threads' kept blocks stay
// within eight of the largest kept order, one at least for each thread: on
// 8 threads the kernel's time did not move, and the call's memory fell by a
// tenth on 2-D grids.
std::size_t keptBlockCapacity(const BlockSizes& own, int threads) {
    const auto largestKept = std::clamp<std::size_t>(8 / static_cast<std::size_t>(threads), 1, 4);
    return std::min(largestKept * kernel::blockDoubles(kernel::keptOrderLimit),
                    2 * static_cast<std::size_t>(own.blockSize()));
}

// Blocks beyond this many on one work area are not kept.
constexpr std::size_t keptEntryCapacity = 256;

void allocateKeptBlocks(const KernelPlan& plan, KernelWorkspace& ws, const HostMemory& memory) {
    const auto threads = static_cast<std::size_t>(plan.threads);
    const std::size_t blocks = keptBlockCapacity(plan.ownBlocks, plan.threads);
    // A kept block has whole panels: at least tileRows doubles per row.
    const std::size_t rows = blocks / kernel::tileRows;
    const auto total = [&](std::size_t perLane) {
        return checkedMulAdd(plan.threads, static_cast<std::int64_t>(perLane));
    };
    ws.keptEntries = allocateArray<kernel::KeptBlock>(total(keptEntryCapacity), memory);
    ws.keptBlocks = allocateArray<double>(total(blocks), memory);
    ws.keptRows = allocateArray<std::int32_t>(total(rows), memory);
    ws.keptWhole = allocateArray<std::uint8_t>(total(rows), memory);
    for (std::size_t k = 0; k < threads; ++k) {
        kernel::KeptBlocks& kept = ws.areas[k].cache.kept;
        kept.entries = ws.keptEntries.data() + k * keptEntryCapacity;
        kept.entryCapacity = keptEntryCapacity;
        kept.blocks = ws.keptBlocks.data() + k * blocks;
        kept.blockCapacity = blocks;
        kept.rows = ws.keptRows.data() + k * rows;
        kept.whole = ws.keptWhole.data() + k * rows;
        kept.rowCapacity = rows;
        ws.areas[k].cache.childSupernodes = plan.childSupernodes.data();
    }
}

// With threads, the areas of the two shared supernodes follow the threads'
// own; the second borrows the first one's previous block.
void allocateAreas(const KernelPlan& plan, KernelWorkspace& ws, const HostMemory& memory) {
    const std::int64_t n = plan.n;
    const int areaCount = plan.threads > 1 ? plan.threads + 2 : 1;
    const auto sizesOf = [&](int k) -> const BlockSizes& {
        return k < plan.threads ? plan.ownBlocks : plan.sharedBlocks;
    };
    const auto blocksOf = [&](int k) -> std::int64_t { return k <= plan.threads ? 2 : 0; };
    AreaOffsets total;
    for (int k = 0; k < areaCount; ++k) advance(total, n, sizesOf(k), blocksOf(k));
    ws.areas = allocateArray<kernel::WorkArea>(areaCount, kernel::WorkArea{}, memory);
    ws.initialAreas = allocateArray<kernel::WorkArea>(areaCount, kernel::WorkArea{}, memory);
    ws.slots = allocateArray<std::int32_t>(total.slots, -1, memory);
    ws.blocks = allocateArray<double>(total.blocks, memory);
    ws.blockValues = allocateArray<std::size_t>(plan.threads, 0, memory);
    ws.previousRows = allocateArray<std::int32_t>(total.previousRows, memory);
    ws.wholeColumns = allocateArray<std::uint8_t>(total.wholeColumns, 0, memory);
    ws.readSlots = allocateArray<std::int32_t>(total.previousRows, memory);
    ws.runStarts = allocateArray<std::int64_t>(total.runStarts, memory);
    ws.runSlots = allocateArray<std::int32_t>(total.runSlots, memory);
    ws.runLengths = allocateArray<std::int32_t>(total.runSlots, memory);
    AreaOffsets at;
    for (int k = 0; k < areaCount; ++k) {
        ws.areas[k] = areaAt(ws, n, at, sizesOf(k), blocksOf(k));
        advance(at, n, sizesOf(k), blocksOf(k));
    }
    // A thread's own blocks get their values as its supernodes reach them
    // (WorkArea::blockValues); the shared supernodes' blocks, which several
    // threads enter at once, have theirs from the start.
    for (int k = 0; k < plan.threads; ++k) ws.areas[k].blockValues = &ws.blockValues[static_cast<std::size_t>(k)];
    if (plan.threads > 1) {
        double* shared = ws.areas[plan.threads].block;
        std::fill(shared, shared + 2 * plan.sharedBlocks.blockSize(), 0.0);
    }
}

// A call ends with every slot clear: its areas' previous blocks forgotten.
void forgetPreviousBlocks(KernelWorkspace& ws) {
    for (kernel::WorkArea& area : ws.areas) kernel::forgetPreviousRows(area.cache);
}

// A call that stopped left its areas in the middle of units, with slots and
// flags set anywhere; every one is cleared, a pass over the areas' arrays
// once per stop.
void clearAfterStop(KernelWorkspace& ws) {
    std::fill(ws.slots.begin(), ws.slots.end(), -1);
    std::fill(ws.wholeColumns.begin(), ws.wholeColumns.end(), std::uint8_t{0});
}

void computeOnCallersThread(const KernelPlan& plan, const CompressedColumns& factor, const ResultColumns& inverse,
                            KernelWorkspace& ws, const std::function<bool()>* stopRequested,
                            const CompressedColumns* rowsOf) {
    kernel::WorkArea& area = ws.areas[0];
    area.stopRequested = stopRequested;
    area.untilPoll = pollInterval;
    for (auto e = static_cast<std::int32_t>(factor.n) - 1; e >= 0;)
        e = kernel::invertUnit(plan, factor, rowsOf, inverse, area, e) - 1;
}

}  // namespace

KernelWorkspace makeKernelWorkspace(const KernelPlan& plan, const HostMemory& memory) {
    KernelWorkspace ws;
    allocateAreas(plan, ws, memory);
    allocateKeptBlocks(plan, ws, memory);
    std::copy(ws.areas.begin(), ws.areas.end(), ws.initialAreas.begin());
    if (plan.threads > 1) {
        const BlockSizes& shared = plan.sharedBlocks;
        ws.wavefront =
            allocateArray<std::int32_t>(2 * (shared.width / static_cast<std::int64_t>(kernel::tileRows) + 1), memory);
        // A job of rows holds whole panels of T but the first one.
        ws.rowsReported =
            allocateArray<std::int32_t>(2 * (shared.order / static_cast<std::int64_t>(kernel::tileRows) + 2), memory);
        ws.ownReady = allocateArray<std::int32_t>(plan.n, memory);
        ws.sharedReady = allocateArray<std::int32_t>(plan.n, memory);
    }
    return ws;
}

// Every call starts from the areas as they were allocated (which block each
// works in, none previous, none kept) and leaves every slot clear, so that its
// bits never depend on the calls before it on the same workspace.
void computeSelectedInverse(const KernelPlan& plan, const CompressedColumns& factor, const ResultColumns& inverse,
                            KernelWorkspace& workspace, const std::function<bool()>* stopRequested,
                            const CompressedColumns* rowsOf, Arithmetic arithmetic) {
    std::copy(workspace.initialAreas.begin(), workspace.initialAreas.end(), workspace.areas.begin());
    for (kernel::WorkArea& area : workspace.areas) area.arithmetic = arithmetic;
    try {
        if (plan.threads > 1)
            kernel::computeOnThreads(plan, factor, inverse, workspace, stopRequested, rowsOf);
        else
            computeOnCallersThread(plan, factor, inverse, workspace, stopRequested, rowsOf);
    } catch (...) {
        clearAfterStop(workspace);
        throw;
    }
    forgetPreviousBlocks(workspace);
}

}  // namespace kelmora
