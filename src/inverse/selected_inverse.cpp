#include "inverse/selected_inverse.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "inverse/kernel_steps.hpp"
#include "inverse/parallel_kernel.hpp"
#include "control/checked_buffer.hpp"
#include "control/parallel_parts.hpp"

namespace kelmora {
namespace {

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

// What a work area is: a thread's own (two blocks, kept blocks), the first
// area of the supernodes the threads share (two blocks, with values from the
// start), or the second (which borrows the first one's previous block).
enum class AreaKind { Own, FirstShared, SecondShared };

// The passes over the work areas' arrays: counting their bytes, giving them
// out, filling those that start filled, and filling again, after a call that
// stopped, those a call must find clear.
enum class Pass { Count, Allocate, Fill, ClearAfterStop };

// Where an array lies: with the areas' other scratch, which is touched from
// the start, or with the dense blocks or the kept blocks, whose pages a call
// touches only as far as its supernodes reach. Each region is an allocation
// of its own, so that the huge pages of the touched scratch commit none of the
// blocks' untouched ones.
enum class Region { Scratch, Blocks, Kept };
constexpr std::size_t regionCount = 3;
static_assert(std::extent_v<decltype(KernelWorkspace::areaSpace)> == regionCount);

// Every array of an area starts on a line of its own, and so does each panel
// of a dense block: a vector load of a tile then never spans two lines.
constexpr std::int64_t lineBytes = 64;

// Where a region's arrays start: its first whole line, whatever the
// allocator's alignment (malloc's, and so a host's, is 16 bytes below its
// huge arrays). The region holds a line more than its arrays.
std::byte* lineStart(OwnedArray<std::byte>& space) {
    const auto address = reinterpret_cast<std::uintptr_t>(space.data());
    return space.data() + (lineBytes - address % lineBytes) % lineBytes;
}

class AreaSpace {
  public:
    // A filling pass fills part `part` of `parts` of each array.
    AreaSpace(Pass pass, KernelWorkspace& ws, int part = 0, int parts = 1)
        : pass_(pass), ws_(ws), part_(part), parts_(parts) {}

    // `count` elements of T in `region`. With a fill, they hold it once
    // filled; with `clearAfterStop` too, again after a stopped call.
    template <class T>
    T* take(Region region, std::int64_t count, std::optional<T> fill = std::nullopt, bool clearAfterStop = false) {
        static_assert(alignof(T) <= lineBytes);
        const auto r = static_cast<std::size_t>(region);
        std::int64_t& used = used_[r];
        // Each array from a line of its own, so that no two areas share one.
        const auto bytes = static_cast<std::int64_t>(checkedCount<T>(count) * sizeof(T));
        T* at = pass_ == Pass::Count ? nullptr : reinterpret_cast<T*>(lineStart(ws_.areaSpace[r]) + used);
        used = checkedMulAdd((bytes + lineBytes - 1) / lineBytes, lineBytes, used);
        if (fill && (pass_ == Pass::Fill || (pass_ == Pass::ClearAfterStop && clearAfterStop)))
            std::fill(at + evenPartStart(count, parts_, part_), at + evenPartStart(count, parts_, part_ + 1), *fill);
        return at;
    }
    std::int64_t used(Region region) const { return used_[static_cast<std::size_t>(region)]; }

  private:
    Pass pass_;
    KernelWorkspace& ws_;
    int part_, parts_;
    std::int64_t used_[regionCount] = {};
};

// Every array of one work area, named once: the one place that sizes, lays
// out and initializes them; `area` receives the pointers.
void layOutArea(const KernelPlan& plan, AreaKind kind, AreaSpace& space, kernel::WorkArea& area) {
    const BlockSizes& sizes = kind == AreaKind::Own ? plan.ownBlocks : plan.sharedBlocks;
    area.slotOf = space.take<std::int32_t>(Region::Scratch, plan.n, -1, true);
    area.cache.slotInPrevious = space.take<std::int32_t>(Region::Scratch, plan.n, -1, true);
    area.wholeColumn = space.take<std::uint8_t>(Region::Scratch, sizes.order, 0, true);
    area.cache.previous.whole = space.take<std::uint8_t>(Region::Scratch, sizes.order, 0, true);
    area.cache.previous.rows = space.take<std::int32_t>(Region::Scratch, sizes.order);
    area.readSlots = space.take<std::int32_t>(Region::Scratch, sizes.order);
    area.runStart = space.take<std::int64_t>(Region::Scratch, sizes.width + 1);
    area.runSlot = space.take<std::int32_t>(Region::Scratch, sizes.slots);
    area.runLength = space.take<std::int32_t>(Region::Scratch, sizes.slots);
    if (kind == AreaKind::SecondShared) return;
    // A thread's own blocks get their values as its supernodes reach them
    // (WorkArea::blockValues), so that pages no supernode reaches are never
    // touched; the shared supernodes' blocks, which several threads enter at
    // once, have theirs from the start.
    const std::optional<double> values = kind == AreaKind::FirstShared ? std::optional(0.0) : std::nullopt;
    area.block = space.take<double>(Region::Blocks, sizes.blockSize(), values);
    area.cache.previous.block = space.take<double>(Region::Blocks, sizes.blockSize(), values);
    if (kind == AreaKind::FirstShared) return;
    area.blockValues = space.take<std::size_t>(Region::Scratch, 1, 0);
    kernel::KeptBlocks& kept = area.cache.kept;
    kept.blockCapacity = keptBlockCapacity(plan.ownBlocks, plan.threads);
    // A kept block has whole panels: at least tileRows doubles per row.
    kept.rowCapacity = kept.blockCapacity / kernel::tileRows;
    kept.entryCapacity = keptEntryCapacity;
    kept.entries = space.take<kernel::KeptBlock>(Region::Scratch, static_cast<std::int64_t>(kept.entryCapacity));
    kept.blocks = space.take<double>(Region::Kept, static_cast<std::int64_t>(kept.blockCapacity));
    kept.rows = space.take<std::int32_t>(Region::Scratch, static_cast<std::int64_t>(kept.rowCapacity));
    kept.whole = space.take<std::uint8_t>(Region::Scratch, static_cast<std::int64_t>(kept.rowCapacity));
    area.cache.childSupernodes = plan.childSupernodes.data();
}

// The threads' own areas, and with threads, after them, the two of the
// supernodes they share.
int areaCount(const KernelPlan& plan) { return plan.threads > 1 ? plan.threads + 2 : 1; }

AreaKind kindOf(const KernelPlan& plan, int k) {
    if (k < plan.threads) return AreaKind::Own;
    return k == plan.threads ? AreaKind::FirstShared : AreaKind::SecondShared;
}

// `pass` over every area's arrays, filling part `part` of `parts` of each.
// Only the allocating pass gives the areas their pointers; the others walk
// the same layout.
AreaSpace passOverAreas(const KernelPlan& plan, Pass pass, KernelWorkspace& ws, int part = 0, int parts = 1) {
    AreaSpace space(pass, ws, part, parts);
    kernel::WorkArea elsewhere;
    for (int k = 0; k < areaCount(plan); ++k)
        layOutArea(plan, kindOf(plan, k), space, pass == Pass::Allocate ? ws.areas[k] : elsewhere);
    return space;
}

// A filling `pass` on the plan's threads, each filling its part of every
// array: the threads' slots (8 bytes a column on each) and the shared blocks
// are then not filled one after another on the caller's thread. The parts
// are disjoint; the kernel reads them after the joins.
void fillAreas(const KernelPlan& plan, Pass pass, KernelWorkspace& ws) {
    runParts(plan.threads, [&](int part) { passOverAreas(plan, pass, ws, part, plan.threads); });
}

void allocateAreas(const KernelPlan& plan, KernelWorkspace& ws, const HostMemory& memory) {
    const int count = areaCount(plan);
    ws.areas = allocateArray<kernel::WorkArea>(count, kernel::WorkArea{}, memory);
    ws.initialAreas = allocateArray<kernel::WorkArea>(count, kernel::WorkArea{}, memory);
    const AreaSpace counted = passOverAreas(plan, Pass::Count, ws);
    for (const Region region : {Region::Scratch, Region::Blocks, Region::Kept})
        ws.areaSpace[static_cast<std::size_t>(region)] =
            allocateArray<std::byte>(checkedMulAdd(1, lineBytes, counted.used(region)), memory);
    passOverAreas(plan, Pass::Allocate, ws);
    fillAreas(plan, Pass::Fill, ws);
}

// A call ends with every slot clear: its areas' previous blocks forgotten.
void forgetPreviousBlocks(KernelWorkspace& ws) {
    for (kernel::WorkArea& area : ws.areas) kernel::forgetPreviousRows(area.cache);
}

// A call that stopped left its areas in the middle of units, with slots and
// flags set anywhere; every one is cleared, a pass over the areas' arrays
// once per stop.
void clearAfterStop(const KernelPlan& plan, KernelWorkspace& ws) { fillAreas(plan, Pass::ClearAfterStop, ws); }

void computeOnCallersThread(const KernelPlan& plan, const CompressedColumns& factor, const ResultColumns& inverse,
                            KernelWorkspace& ws, const std::function<bool()>* stopRequested,
                            const CompressedColumns* rowsOf) {
    kernel::WorkArea& area = ws.areas[0];
    area.poll = StopPoll(stopRequested, pollInterval);
    for (auto e = static_cast<std::int32_t>(factor.n) - 1; e >= 0;)
        e = kernel::invertUnit(plan, factor, rowsOf, inverse, area, e) - 1;
}

}  // namespace

KernelWorkspace makeKernelWorkspace(const KernelPlan& plan, const HostMemory& memory) {
    KernelWorkspace ws;
    allocateAreas(plan, ws, memory);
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
        clearAfterStop(plan, workspace);
        throw;
    }
    forgetPreviousBlocks(workspace);
}

}  // namespace kelmora
