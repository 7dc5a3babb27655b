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

// Scratch space of the kernel, sized from the two patterns once per call.
struct KernelWorkspace {
    // For every row, its slot in the current column (or block) of P and in the
    // current column of L; −1 when it has none. The kernel leaves them all −1.
    OwnedArray<std::int32_t> slotInColumn;
    OwnedArray<std::int32_t> slotInFactorColumn;
    // For the last column e of a run of columns s..e whose rows nest in P (a
    // supernode) and that go through the dense block, s; −1 for a column
    // evaluated on its own.
    OwnedArray<std::int32_t> blockFirst;
    // Dense Z on the rows of one supernode, both triangles, in panels of rows;
    // its order is at most sqrt(2·|P|), since P holds that block's lower
    // triangle. The previous supernode's block is kept, with the slot of each
    // of its rows (−1 for other rows), because the next supernode is usually
    // its child and finds its own Z(T, T) there.
    OwnedArray<double> block;
    OwnedArray<double> previousBlock;
    OwnedArray<std::int32_t> slotInPrevious;
    std::size_t previousOrder = 0;
    OwnedArray<std::int32_t> previousRows;  // the first previousOrder are the previous block's rows
    // For the columns of the current supernode where L holds fewer rows than
    // P: L's rows below the diagonal as runs of consecutive local slots, runs
    // runStart[li] .. runStart[li + 1] (none for a column whose rows L and P
    // hold alike).
    OwnedArray<std::int64_t> runStart;
    OwnedArray<std::int32_t> runSlot;
    OwnedArray<std::int32_t> runLength;
    VectorTarget target = VectorTarget::Baseline;
    // Asked on the caller's thread between units of work, about every
    // pollInterval multiply-subtract terms; when it answers true the kernel
    // throws Interrupted. Null or empty: never asked.
    const std::function<bool()>* stopRequested = nullptr;
    double untilPoll = 0;
};

// Terms between two questions whether to stop: a few milliseconds of work.
inline constexpr double pollInterval = double(1 << 24);

// Finds the supernodes of P, given by its column starts, and allocates for the
// largest from `memory`; throws std::bad_alloc.
KernelWorkspace makeKernelWorkspace(const CompressedColumns& factor, std::span<const std::int64_t> inverseStarts,
                                    const HostMemory& memory);

// `factor` is L: every column stores its diagonal first and then its rows
// below the diagonal, ascending. `inverse` holds P in its column starts and
// rows, lower triangular, every diagonal position present, rows ascending, and
// closed (for every (r, i) in P and every row g of L's column i,
// (max(r,g), min(r,g)) is in P). `workspace` comes from makeKernelWorkspace for
// these two patterns. Every value of `inverse` is overwritten with the matching
// entry of Z; nothing else is written, nothing is allocated, and nothing is
// checked: the caller guarantees the requirements. Throws Interrupted when the
// workspace's stopRequested says so, leaving Z incomplete.
void computeSelectedInverse(const CompressedColumns& factor, const ResultColumns& inverse, KernelWorkspace& workspace);

}  // namespace kelmora
