#pragma once
// Entries of Z = A⁻¹, A = L·Lᵀ, on a closed pattern P, from the factor L alone
// (the Takahashi recursion), computed in place and reproducibly bit for bit.
//
// With d = L(i,i) and S(i) the rows g > i of L's column i:
//   Z(i,i) = 1/(d·d) − Σ (Z(g,i)·L(g,i))·(1/d)
//   Z(r,i) =     0   − Σ (Z(max(r,g), min(r,g))·L(g,i))·(1/d),   r > i,
// every term rounded on its own and subtracted at once, in ascending order of g.
// Columns go from last to first, and in each column the diagonal comes last.
// Every NaN of the result is the quiet NaN 0x7ff8000000000000, whatever the
// processor makes.

#include <cstdint>
#include <functional>
#include <span>

#include "inverse/kernel_lane.hpp"
#include "inverse/kernel_schedule.hpp"
#include "pattern/compressed_columns.hpp"
#include "pattern/host_memory.hpp"
#include "pattern/interrupted.hpp"

namespace kelmora {

// The vector instructions the dense loops use. Every target gives the same bits:
// IEEE vector lanes round exactly like scalar operations, and no target fuses a
// multiply with an add. Baseline is SSE2 on x86-64 and NEON on arm64; Avx exists
// on x86 only.
enum class VectorTarget { Baseline, Avx };

// The best target this processor runs.
VectorTarget detectVectorTarget();

// How the kernel divides its work. Any setting gives the same bits; tests set
// small thresholds to drive every path on small matrices.
struct KernelTuning {
    // Threads, the caller's among them; 1 runs on the caller's thread alone.
    int threads = 1;
    // Below this many terms in all, or this many per column on average, the
    // caller's thread runs alone: the threads' set-up takes a few passes over
    // every column (the tree, the tasks, each thread's slots), as much as the
    // work itself of a diagonal or block-diagonal factor with small blocks.
    double threadedWork = double(1 << 20);
    double threadedWorkPerColumn = 64;
    // A subtree with less work than this goes to one thread as one task.
    double grain = double(1 << 20);
    // Supernodes of larger order, or with this much work, are split among the
    // threads; the others each go to one thread. A split supernode holds every
    // thread until its diagonal block's wavefront ends, so below these bounds
    // running siblings side by side does better. The order bounds the dense
    // blocks each thread keeps: two of order 1024 (16 MiB) at most, and no
    // more than one block of the largest supernode together.
    std::int64_t soloOrder = 1024;
    double sharedWork = double(1 << 27);
    // A supernode takes in the one below it, whose rows nest in its own but for
    // a few, when the entries outside P that its columns then compute cost at
    // most this many terms for each entry of the gather it saves.
    double mergeTerms = 1;
};

// Scratch space of the kernel, sized from the two patterns once per call.
struct KernelWorkspace {
    // For the last column e of a run of columns s..e whose rows nest in P (a
    // supernode, perhaps with the ones below it that it took in) and that go
    // through the dense block, s; −1 for a column evaluated on its own.
    OwnedArray<std::int32_t> blockFirst;
    // 1 at the last column of a supernode that the threads split among them.
    OwnedArray<std::uint8_t> splitBlock;
    // The threads that run: 1 when the work is too small to share.
    int threads = 1;
    // One lane for each thread, and when threads run, two more for the
    // supernodes they share (the second one borrows the first one's previous
    // block while the first no longer reads it). A lane's dense blocks hold Z
    // on the rows of one supernode, both triangles, in panels of rows: its own
    // and the previous one's, kept because the next supernode is usually its
    // child and finds its own Z(T, T) there. Their order is at most sqrt(2·|P|), since P holds that
    // block's lower triangle; a thread's own blocks are of order soloOrder at
    // most, and 0.71 times the largest supernode's when that is less.
    OwnedArray<kernel::Lane> lanes;
    OwnedArray<std::int32_t> slots;         // every lane's slotOf and slotInPrevious
    OwnedArray<double> blocks;              // every lane's two blocks
    OwnedArray<std::int32_t> previousRows;  // every lane's
    OwnedArray<std::uint8_t> wholeColumns;  // every lane's two sets of flags
    OwnedArray<std::int32_t> readSlots;     // every lane's
    OwnedArray<std::int64_t> runStarts;     // every lane's runs
    OwnedArray<std::int32_t> runSlots;
    OwnedArray<std::int32_t> runLengths;
    // Each thread's kept blocks (kernel::KeptBlocks), and per column the
    // supernodes, up to 255, whose first row of L below the diagonal is there.
    OwnedArray<kernel::KeptBlock> keptEntries;
    OwnedArray<double> keptBlocks;
    OwnedArray<std::int32_t> keptRows;
    OwnedArray<std::uint8_t> keptWhole;
    OwnedArray<std::uint8_t> childBlocks;
    // Where the panels of the shared supernodes' diagonal blocks stand, the
    // second one's after the first one's.
    OwnedArray<std::int32_t> wavefront;
    // What each job of rows of the shared supernodes reports (the lowest
    // column that it has finished in all its rows), the second one's after
    // the first one's.
    OwnedArray<std::int32_t> rowsReported;
    KernelSchedule schedule;
    VectorTarget target = VectorTarget::Baseline;
    KernelTuning tuning;
    // Asked on the caller's thread between units of work, about every
    // pollInterval multiply-subtract terms; when it answers true the kernel
    // throws Interrupted. Null or empty: never asked.
    const std::function<bool()>* stopRequested = nullptr;
};

// Terms between two questions whether to stop: a few milliseconds of work.
inline constexpr double pollInterval = double(1 << 24);

// Finds the supernodes of P, given by its column starts, and allocates for the
// largest from `memory`; throws std::bad_alloc.
KernelWorkspace makeKernelWorkspace(const CompressedColumns& factor, std::span<const std::int64_t> inverseStarts,
                                    const HostMemory& memory, const KernelTuning& tuning = {});

// `factor` is L: every column stores its diagonal first and then its rows
// below the diagonal, ascending. `inverse` holds P in its column starts and
// rows, lower triangular, every diagonal position present, rows ascending, and
// closed (for every (r, i) in P and every row g of L's column i,
// (max(r,g), min(r,g)) is in P). `workspace` comes from makeKernelWorkspace for
// these two patterns. Every value of `inverse` is overwritten with the matching
// entry of Z; nothing else is written, nothing is checked (the caller
// guarantees the requirements), and nothing is allocated but the threads
// themselves, which start and end within the call (when some cannot start, the
// others do the same work). Only the caller's thread asks stopRequested.
// Throws Interrupted when the workspace's stopRequested says so, leaving Z
// incomplete.
void computeSelectedInverse(const CompressedColumns& factor, const ResultColumns& inverse, KernelWorkspace& workspace);

}  // namespace kelmora
