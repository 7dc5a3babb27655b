#pragma once
// What the kernel knows of a factor's pattern and of the closed pattern P before
// it reads any value of L: its units (supernodes and single columns), which
// supernodes the threads share, the threads' schedule and the sizes of the
// dense blocks. Made once for a pattern; every factor of that pattern then runs
// on it (selected_inverse.hpp), and none changes it.

#include <cstdint>
#include <span>

#include "inverse/kernel_schedule.hpp"
#include "pattern/compressed_columns.hpp"
#include "control/host_memory.hpp"

namespace kelmora {

// The vector instructions the dense loops use. Every target gives the same bits:
// IEEE vector lanes round exactly like scalar operations, and no target fuses a
// multiply with an add. Baseline is SSE2 on x86-64 and NEON on arm64; Avx and
// Avx512 (AVX-512F) exist on x86 only.
enum class VectorTarget { Baseline, Avx, Avx512 };

// The best target this processor runs.
VectorTarget detectVectorTarget();

// How the kernel divides its work. Any setting gives the same bits; tests set
// small thresholds to drive every path on small matrices.
struct KernelTuning {
    // Threads, the caller's among them; 1 runs on the caller's thread alone.
    int threads = 1;
    // Below this many terms in all, or this many per column on average, the
    // caller's thread runs alone: the threads' set-up takes a few passes over
    // every column (each thread's slots, the ready tasks), as much as the work
    // itself of a diagonal or block-diagonal factor with small blocks.
    double threadedWork = double(1 << 20);
    double threadedWorkPerColumn = 64;
    // A subtree with less work than this goes to one thread as one task.
    double grain = double(1 << 20);
    // Supernodes of larger order, or with this much work, are shared by all
    // the threads; the others each go to one thread. A shared supernode holds
    // every thread until its diagonal block's wavefront ends, so below these
    // bounds running siblings side by side does better. The order also bounds
    // the dense blocks each thread keeps for itself (soloOrderBound).
    std::int64_t soloOrder = 1024;
    double sharedWork = double(1 << 27);
    // A supernode takes in the one below it, whose rows nest in its own but for
    // a few, when the entries outside P that its columns then compute cost at
    // most this many terms for each entry of the gather it saves.
    double mergeTerms = 1;
};

// The largest order, width and count of run slots among some supernodes: what
// a work area's arrays must hold to compute any of them.
struct BlockSizes {
    std::int64_t order = 0;
    std::int64_t width = 0;
    std::int64_t slots = 0;

    // Doubles in one dense block of the largest order.
    std::int64_t blockSize() const;
};

struct KernelPlan {
    std::int64_t n = 0;
    // For the last column e of a run of columns s..e whose rows nest in P (a
    // supernode, perhaps with the ones below it that it took in) and that go
    // through the dense block, s; −1 for a column evaluated on its own.
    OwnedArray<std::int32_t> blockFirst;
    // 1 at the last column of a supernode that all the threads share.
    OwnedArray<std::uint8_t> sharedSupernode;
    // Per column: how many supernodes (counted up to 255) have their first row
    // of L below the diagonal there, the children a block may be kept for.
    OwnedArray<std::uint8_t> childSupernodes;
    // The threads that run: 1 when the work is too small to share.
    int threads = 1;
    // The supernodes a thread computes alone, and the shared ones.
    BlockSizes ownBlocks;
    BlockSizes sharedBlocks;
    // The tree of the units, when threads run.
    KernelSchedule schedule;
    VectorTarget target = VectorTarget::Baseline;
    KernelTuning tuning;
};

// `factor` is L (its values are not read) and `closed` the closed pattern P
// (rows ascending, every diagonal present; its values are not read), as
// computeSelectedInverse requires them. Throws std::bad_alloc.
KernelPlan planKernel(const CompressedColumns& factor, const CompressedColumns& closed, const HostMemory& memory,
                      const KernelTuning& tuning = {});
// The same with L's parents (factorParents) given.
KernelPlan planKernel(const CompressedColumns& factor, const CompressedColumns& closed,
                      std::span<const std::int32_t> parents, const HostMemory& memory, const KernelTuning& tuning);

}  // namespace kelmora
