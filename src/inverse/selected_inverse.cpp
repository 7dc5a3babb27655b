#include "inverse/selected_inverse.hpp"

#include <algorithm>
#include <cmath>

#include "inverse/kernel_steps.hpp"
#include "inverse/parallel_kernel.hpp"
#include "pattern/checked_buffer.hpp"

namespace kelmora {
namespace {

// The count of column i of P, given by its column starts.
std::int64_t countOf(std::span<const std::int64_t> starts, std::int32_t i) { return starts[i + 1] - starts[i]; }

// Whether column i joins the supernode that column i + 1 belongs to: L's first
// row below the diagonal in column i is i + 1, and P's column i holds one row
// more than its column i + 1. Closure then puts every row of P's column i below
// i + 1 into column i + 1 (they pair with L's row i + 1), so the counts mean
// that P's column i is i and the rows of column i + 1.
bool extendsSupernode(const CompressedColumns& factor, std::span<const std::int64_t> p, std::int32_t i) {
    return factor.colCount(i) > 1 && factor.colRows(i)[1] == i + 1 && countOf(p, i) == countOf(p, i + 1) + 1;
}

// Whether supernode s..e goes through the dense block. Where L holds fewer rows
// than the block, the block costs the gather of Z(T, T) in the columns of L's
// rows, whatever the terms, so the block must carry enough terms to pay for it;
// otherwise its columns go one by one. The bound was measured on 3-D grids with
// 50 and 1,000 requested pairs; from 4 to 128 the times move by 10 % at most.
bool worthABlock(const CompressedColumns& factor, std::span<const std::int64_t> p, std::int32_t s, std::int32_t e) {
    const std::int64_t order = supernodeOrder(p, s, e);
    double terms = 0;
    bool sameRows = true;
    for (std::int32_t i = s; i <= e; ++i) {
        const std::int64_t rows = order - (i - s);
        sameRows = sameRows && factor.colCount(i) == rows;
        terms += static_cast<double>(rows) * static_cast<double>(factor.colCount(i) - 1);
    }
    return sameRows || static_cast<double>(order) * static_cast<double>(order) <= 32 * terms;
}

// The first column of the supernode whose rows nest exactly in P and that ends
// at column e.
std::int32_t nestedStart(const CompressedColumns& factor, std::span<const std::int64_t> p, std::int32_t e) {
    std::int32_t s = e;
    while (s > 0 && extendsSupernode(factor, p, s - 1)) --s;
    return s;
}

// Whether supernode s..e takes in c..s−1, the one below it, that ends where L's
// first row below the diagonal is s. Closure puts every row of P's column s − 1
// into column s, so all of c..s−1's rows in P are rows of the merged block. Its
// columns then compute Z on every row of the block, also where P holds none,
// with their own terms over L's rows alone, so the entries of P keep their bits;
// those extra terms must cost less than the gather of the block that c..s−1
// would have had, at `mergeTerms` terms for each entry gathered. The merged
// block stays within the largest order of the exact supernodes.
bool takesInBelow(const CompressedColumns& factor, std::span<const std::int64_t> p, std::int32_t c, std::int32_t s,
                  std::int32_t e, double mergeTerms, std::int64_t largestOrder) {
    if (factor.colCount(s - 1) < 2 || factor.colRows(s - 1)[1] != s) return false;
    const std::int64_t order = supernodeOrder(p, c, e);
    if (order > largestOrder) return false;
    double extra = 0;
    for (std::int32_t i = c; i < s; ++i)
        extra += static_cast<double>(order - (i - c) - countOf(p, i)) * static_cast<double>(factor.colCount(i) - 1);
    const auto gathered = static_cast<double>(countOf(p, s - 1) - 1);
    return extra <= mergeTerms * gathered * gathered;
}

// The largest order, width and count of run slots among some supernodes.
struct BlockSizes {
    std::int64_t order = 0;
    std::int64_t width = 0;
    std::int64_t slots = 0;

    void add(const CompressedColumns& factor, std::span<const std::int64_t> p, std::int32_t s, std::int32_t e) {
        const std::int64_t blockOrder = supernodeOrder(p, s, e);
        order = std::max(order, blockOrder);
        width = std::max<std::int64_t>(width, e - s + 1);
        std::int64_t runSlots = 0;
        for (std::int32_t i = s; i <= e; ++i)
            if (factor.colCount(i) != blockOrder - (i - s)) runSlots += factor.colCount(i) - 1;
        slots = std::max(slots, runSlots);
    }
    std::int64_t blockSize() const {
        return checkedMulAdd(static_cast<std::int64_t>(kernel::paddedOrder(static_cast<std::size_t>(order))), order);
    }
};

// The largest order of a supernode that a thread takes alone. Each thread
// keeps two blocks of that order, which together stay within one block of the
// largest supernode (the threads share that one), unless that is below order
// 256, where one thread per supernode pays better than any memory it saves.
std::int64_t soloOrderBound(const KernelTuning& tuning, std::int64_t largestOrder) {
    const auto halfArea = static_cast<std::int64_t>(static_cast<double>(largestOrder) / std::sqrt(2.0));
    return std::min(tuning.soloOrder, std::max<std::int64_t>(256, halfArea));
}

// The supernodes, into blockFirst, each one the exact supernodes that it
// takes in; the threads that the work pays for; which supernodes they split.
void findSupernodes(const CompressedColumns& factor, std::span<const std::int64_t> p, KernelWorkspace& ws,
                    BlockSizes& own, BlockSizes& split) {
    const auto n = static_cast<std::int32_t>(factor.n);
    std::int64_t largestNested = 0;
    for (std::int32_t e = n - 1; e >= 0;) {
        const std::int32_t s = nestedStart(factor, p, e);
        largestNested = std::max(largestNested, countOf(p, s));
        e = s - 1;
    }
    double total = 0;
    std::int64_t largestOrder = 0;
    for (std::int32_t e = n - 1; e >= 0;) {
        std::int32_t s = nestedStart(factor, p, e);
        while (s > 0) {
            const std::int32_t c = nestedStart(factor, p, s - 1);
            if (!takesInBelow(factor, p, c, s, e, ws.tuning.mergeTerms, largestNested)) break;
            s = c;
        }
        if (worthABlock(factor, p, s, e)) {
            ws.blockFirst[e] = s;
            total += unitWork(factor, p, ws.blockFirst, e);
            largestOrder = std::max(largestOrder, supernodeOrder(p, s, e));
        } else {
            for (std::int32_t i = e; i >= s; --i) total += unitWork(factor, p, ws.blockFirst, i);
        }
        e = s - 1;
    }
    const bool worthThreads =
        total >= ws.tuning.threadedWork && total >= ws.tuning.threadedWorkPerColumn * static_cast<double>(n);
    ws.threads = worthThreads ? std::max(1, ws.tuning.threads) : 1;
    const std::int64_t soloOrder = soloOrderBound(ws.tuning, largestOrder);
    for (std::int32_t e = n - 1; e >= 0; --e) {
        const std::int32_t s = ws.blockFirst[e];
        if (s < 0) continue;
        const bool shared = ws.threads > 1 && (supernodeOrder(p, s, e) > soloOrder ||
                                               unitWork(factor, p, ws.blockFirst, e) >= ws.tuning.sharedWork);
        if (shared) {
            ws.splitBlock[e] = 1;
            split.add(factor, p, s, e);
        } else {
            own.add(factor, p, s, e);
        }
        e = s;
    }
}

// One lane's arrays, at the given offsets of the workspace's.
struct LaneOffsets {
    std::int64_t slots = 0;
    std::int64_t blocks = 0;
    std::int64_t previousRows = 0;
    std::int64_t wholeColumns = 0;
    std::int64_t runStarts = 0;
    std::int64_t runSlots = 0;
};

// A lane with `blocks` dense blocks of its own (0 or 2).
void advance(LaneOffsets& at, std::int64_t n, const BlockSizes& sizes, std::int64_t blocks) {
    at.slots += 2 * n;
    at.blocks = checkedMulAdd(blocks, sizes.blockSize(), at.blocks);
    at.previousRows += sizes.order;
    at.wholeColumns += 2 * sizes.order;
    at.runStarts += sizes.width + 1;
    at.runSlots += sizes.slots;
}

kernel::Lane laneAt(KernelWorkspace& ws, std::int64_t n, const LaneOffsets& at, const BlockSizes& sizes,
                    std::int64_t blocks) {
    kernel::Lane lane;
    lane.slotOf = ws.slots.data() + at.slots;
    lane.slotInPrevious = lane.slotOf + n;
    if (blocks > 0) {
        lane.block = ws.blocks.data() + at.blocks;
        lane.previousBlock = lane.block + sizes.blockSize();
    }
    lane.previousRows = ws.previousRows.data() + at.previousRows;
    lane.wholeColumn = ws.wholeColumns.data() + at.wholeColumns;
    lane.previousWhole = lane.wholeColumn + sizes.order;
    lane.readSlots = ws.readSlots.data() + at.previousRows;
    lane.runStart = ws.runStarts.data() + at.runStarts;
    lane.runSlot = ws.runSlots.data() + at.runSlots;
    lane.runLength = ws.runLengths.data() + at.runSlots;
    return lane;
}

// A supernode's later children find their Z(T, T) in a copy of its block.
// Along a path of the tree the blocks shrink, on grids about geometrically, so
// four blocks of the largest kept order hold every level of them (two of the
// largest block, when all are smaller).
std::size_t keptBlockCapacity(const BlockSizes& own) {
    return std::min(4 * kernel::blockDoubles(kernel::keptOrderLimit), 2 * static_cast<std::size_t>(own.blockSize()));
}

// Blocks beyond this many on one lane are not kept.
constexpr std::size_t keptEntryCapacity = 256;

void allocateKeptBlocks(KernelWorkspace& ws, const BlockSizes& own, const HostMemory& memory) {
    const auto threads = static_cast<std::size_t>(ws.threads);
    const std::size_t blocks = keptBlockCapacity(own);
    // A kept block has whole panels: at least tileRows doubles per row.
    const std::size_t rows = blocks / kernel::tileRows;
    const auto total = [&](std::size_t perLane) {
        return checkedMulAdd(ws.threads, static_cast<std::int64_t>(perLane));
    };
    ws.keptEntries = allocateArray<kernel::KeptBlock>(total(keptEntryCapacity), memory);
    ws.keptBlocks = allocateArray<double>(total(blocks), memory);
    ws.keptRows = allocateArray<std::int32_t>(total(rows), memory);
    ws.keptWhole = allocateArray<std::uint8_t>(total(rows), memory);
    for (std::size_t k = 0; k < threads; ++k) {
        kernel::KeptBlocks& kept = ws.lanes[k].kept;
        kept.entries = ws.keptEntries.data() + k * keptEntryCapacity;
        kept.entryCapacity = keptEntryCapacity;
        kept.blocks = ws.keptBlocks.data() + k * blocks;
        kept.blockCapacity = blocks;
        kept.rows = ws.keptRows.data() + k * rows;
        kept.whole = ws.keptWhole.data() + k * rows;
        kept.rowCapacity = rows;
        ws.lanes[k].childBlocks = ws.childBlocks.data();
    }
}

// Per column, the supernodes whose first row of L below the diagonal lies
// there: their parent, as far as their blocks go (requested pairs can make P's
// tree differ, which costs a gather at worst).
void countChildBlocks(const CompressedColumns& factor, KernelWorkspace& ws) {
    for (std::int64_t e = 0; e < factor.n; ++e) {
        if (ws.blockFirst[e] < 0 || factor.colCount(e) < 2) continue;
        std::uint8_t& count = ws.childBlocks[static_cast<std::size_t>(factor.colRows(e)[1])];
        count = static_cast<std::uint8_t>(std::min(count + 1, 255));
    }
}

// With threads, the lanes of the two shared supernodes follow the threads'
// own; the second borrows the first one's previous block.
void allocateLanes(KernelWorkspace& ws, std::int64_t n, const BlockSizes& own, const BlockSizes& split,
                   const HostMemory& memory) {
    const int laneCount = ws.threads > 1 ? ws.threads + 2 : 1;
    const auto sizesOf = [&](int k) -> const BlockSizes& { return k < ws.threads ? own : split; };
    const auto blocksOf = [&](int k) -> std::int64_t { return k <= ws.threads ? 2 : 0; };
    LaneOffsets total;
    for (int k = 0; k < laneCount; ++k) advance(total, n, sizesOf(k), blocksOf(k));
    ws.lanes = allocateArray<kernel::Lane>(laneCount, kernel::Lane{}, memory);
    ws.slots = allocateArray<std::int32_t>(total.slots, -1, memory);
    ws.blocks = allocateArray<double>(total.blocks, 0.0, memory);
    ws.previousRows = allocateArray<std::int32_t>(total.previousRows, memory);
    ws.wholeColumns = allocateArray<std::uint8_t>(total.wholeColumns, 0, memory);
    ws.readSlots = allocateArray<std::int32_t>(total.previousRows, memory);
    ws.runStarts = allocateArray<std::int64_t>(total.runStarts, memory);
    ws.runSlots = allocateArray<std::int32_t>(total.runSlots, memory);
    ws.runLengths = allocateArray<std::int32_t>(total.runSlots, memory);
    LaneOffsets at;
    for (int k = 0; k < laneCount; ++k) {
        ws.lanes[k] = laneAt(ws, n, at, sizesOf(k), blocksOf(k));
        advance(at, n, sizesOf(k), blocksOf(k));
    }
}

// The lanes start every call as allocated: no previous block, none kept.
void forgetPreviousBlocks(KernelWorkspace& ws) {
    for (kernel::Lane& lane : ws.lanes) {
        for (std::size_t k = 0; k < lane.previousOrder; ++k) lane.slotInPrevious[lane.previousRows[k]] = -1;
        lane.previousOrder = 0;
        kernel::dropKeptBlocks(lane);
    }
}

void computeOnCallersThread(const CompressedColumns& factor, const ResultColumns& inverse, KernelWorkspace& ws) {
    kernel::Lane& lane = ws.lanes[0];
    lane.stopRequested = ws.stopRequested;
    lane.untilPoll = pollInterval;
    for (auto e = static_cast<std::int32_t>(factor.n) - 1; e >= 0;) {
        const std::int32_t s = ws.blockFirst[e];
        if (s >= 0) {
            kernel::invertSupernode(ws.target, factor, inverse, lane, s, e);
            e = s - 1;
        } else {
            kernel::invertColumn(factor, inverse, lane, e);
            --e;
        }
    }
}

}  // namespace

VectorTarget detectVectorTarget() {
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx")) return VectorTarget::Avx;
#endif
    return VectorTarget::Baseline;
}

KernelWorkspace makeKernelWorkspace(const CompressedColumns& factor, std::span<const std::int64_t> inverseStarts,
                                    const HostMemory& memory, const KernelTuning& tuning) {
    const std::int64_t n = factor.n;
    KernelWorkspace ws;
    ws.tuning = tuning;
    ws.target = detectVectorTarget();
    ws.blockFirst = allocateArray<std::int32_t>(n, -1, memory);
    ws.splitBlock = allocateArray<std::uint8_t>(n, 0, memory);
    BlockSizes own, split;
    findSupernodes(factor, inverseStarts, ws, own, split);
    allocateLanes(ws, n, own, split, memory);
    ws.childBlocks = allocateArray<std::uint8_t>(n, 0, memory);
    countChildBlocks(factor, ws);
    allocateKeptBlocks(ws, own, memory);
    if (ws.threads > 1) {
        ws.wavefront =
            allocateArray<std::int32_t>(2 * (split.width / static_cast<std::int64_t>(kernel::tileRows) + 1), memory);
        // A job of rows holds whole panels of T but the first one.
        ws.rowsReported =
            allocateArray<std::int32_t>(2 * (split.order / static_cast<std::int64_t>(kernel::tileRows) + 2), memory);
        ws.schedule = allocateKernelSchedule(n, memory);
    }
    return ws;
}

void computeSelectedInverse(const CompressedColumns& factor, const ResultColumns& inverse, KernelWorkspace& workspace) {
    forgetPreviousBlocks(workspace);
    if (workspace.threads > 1)
        kernel::computeOnThreads(factor, inverse, workspace);
    else
        computeOnCallersThread(factor, inverse, workspace);
    forgetPreviousBlocks(workspace);
}

}  // namespace kelmora
