#include "inverse/kernel_plan.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "inverse/kernel_steps.hpp"
#include "pattern/factor_parents.hpp"
#include "control/checked_buffer.hpp"
#include "control/parallel_parts.hpp"

namespace kelmora {
namespace {

// The count of column i of P, given by its column starts.
std::int64_t countOf(std::span<const std::int64_t> starts, std::int32_t i) { return starts[i + 1] - starts[i]; }

// Whether column i joins the supernode that column i + 1 belongs to: L's first
// row below the diagonal in column i is i + 1, and P's column i holds one row
// more than its column i + 1. Closure then puts every row of P's column i below
// i + 1 into column i + 1 (they pair with L's row i + 1), so the counts mean
// that P's column i is i and the rows of column i + 1.
bool extendsSupernode(std::span<const std::int32_t> parents, std::span<const std::int64_t> p, std::int32_t i) {
    return parents[i] == i + 1 && countOf(p, i) == countOf(p, i + 1) + 1;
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
std::int32_t nestedStart(std::span<const std::int32_t> parents, std::span<const std::int64_t> p, std::int32_t e) {
    std::int32_t s = e;
    while (s > 0 && extendsSupernode(parents, p, s - 1)) --s;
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
bool takesInBelow(const CompressedColumns& factor, std::span<const std::int32_t> parents,
                  std::span<const std::int64_t> p, std::int32_t c, std::int32_t s, std::int32_t e, double mergeTerms,
                  std::int64_t largestOrder) {
    if (parents[s - 1] != s) return false;
    const std::int64_t order = supernodeOrder(p, c, e);
    if (order > largestOrder) return false;
    double extra = 0;
    for (std::int32_t i = c; i < s; ++i)
        extra += static_cast<double>(order - (i - c) - countOf(p, i)) * static_cast<double>(factor.colCount(i) - 1);
    const auto gathered = static_cast<double>(countOf(p, s - 1) - 1);
    return extra <= mergeTerms * gathered * gathered;
}

// Takes supernode s..e into the sizes.
void addSupernode(BlockSizes& sizes, const CompressedColumns& factor, std::span<const std::int64_t> p, std::int32_t s,
                  std::int32_t e) {
    const std::int64_t blockOrder = supernodeOrder(p, s, e);
    sizes.order = std::max(sizes.order, blockOrder);
    sizes.width = std::max<std::int64_t>(sizes.width, e - s + 1);
    std::int64_t runSlots = 0;
    for (std::int32_t i = s; i <= e; ++i)
        if (factor.colCount(i) != blockOrder - (i - s)) runSlots += factor.colCount(i) - 1;
    sizes.slots = std::max(sizes.slots, runSlots);
}

// The largest order of a supernode that a thread takes alone. Each thread
// keeps two blocks of that order: together they stay within one block of the
// largest supernode (the threads share that one); and what all threads add to
// a call's memory, their blocks, their slots (8 bytes a column) and the
// schedule (about 45 bytes a column), within about a third of the result's
// own memory (16 bytes an entry). Not below order 256, where one thread per
// supernode pays better than any memory it saves.
std::int64_t soloOrderBound(const KernelTuning& tuning, std::int64_t largestOrder, int threads, std::int64_t n,
                            std::int64_t entries) {
    const auto halfArea = static_cast<std::int64_t>(static_cast<double>(largestOrder) / std::sqrt(2.0));
    const double perThread =
        (0.35 * 16 * static_cast<double>(entries) - 45 * static_cast<double>(n)) / threads - 8 * static_cast<double>(n);
    const auto withinResult = static_cast<std::int64_t>(std::sqrt(std::max(0.0, perThread) / (2 * sizeof(double))));
    return std::min(tuning.soloOrder, std::max<std::int64_t>(256, std::min(halfArea, withinResult)));
}

// Columns per part of a pass over the columns: each costs a few nanoseconds,
// so a part of 2¹⁶ of them outweighs starting its thread many times over.
constexpr std::int64_t columnsPerPart = std::int64_t{1} << 16;

// The largest order among the supernodes whose rows nest exactly in P: each
// starts at a column s that does not extend the one below it. In parts on the
// threads, each finding its own largest.
std::int64_t largestNestedOrder(std::span<const std::int32_t> parents, std::span<const std::int64_t> p, int threads) {
    const auto n = static_cast<std::int32_t>(parents.size());
    const int parts = partsFor(threads, n, columnsPerPart);
    std::vector<std::int64_t> largest(static_cast<std::size_t>(parts), 0);
    runParts(parts, [&](int k) {
        const auto end = static_cast<std::int32_t>(evenPartStart(n, parts, k + 1));
        std::int64_t own = 0;
        for (auto s = static_cast<std::int32_t>(evenPartStart(n, parts, k)); s < end; ++s)
            if (s == 0 || !extendsSupernode(parents, p, s - 1)) own = std::max(own, countOf(p, s));
        largest[static_cast<std::size_t>(k)] = own;
    });
    return *std::max_element(largest.begin(), largest.end());
}

// What mergeSupernodes finds besides the supernodes themselves.
struct MergedSupernodes {
    std::int64_t largestOrder = 0;
    // The units' work in all. Each unit's is a whole number, so the sum is
    // exact in any order until it passes 2⁵³, far above the bounds it is
    // compared with: the parts' sums decide as one sum would.
    double totalWork = 0;
};

// The supernodes ending in columns begin..end−1, into blockFirst, each one the
// exact supernodes that it takes in, from the top down (a merge decides where
// the next one ends). Column begin must start a unit whatever is merged above
// it (see unitBoundaryFrom).
MergedSupernodes mergeSupernodesIn(const CompressedColumns& factor, std::span<const std::int32_t> parents,
                                   std::span<const std::int64_t> p, std::int64_t largestNested, std::int32_t begin,
                                   std::int32_t end, KernelPlan& plan) {
    MergedSupernodes merged;
    for (std::int32_t e = end - 1; e >= begin;) {
        std::int32_t s = nestedStart(parents, p, e);
        while (s > 0) {
            const std::int32_t c = nestedStart(parents, p, s - 1);
            if (!takesInBelow(factor, parents, p, c, s, e, plan.tuning.mergeTerms, largestNested)) break;
            s = c;
        }
        if (worthABlock(factor, p, s, e)) {
            plan.blockFirst[e] = s;
            merged.totalWork += unitWork(factor, p, plan.blockFirst, e);
            merged.largestOrder = std::max(merged.largestOrder, supernodeOrder(p, s, e));
        } else {
            for (std::int32_t i = e; i >= s; --i) merged.totalWork += unitWork(factor, p, plan.blockFirst, i);
        }
        e = s - 1;
    }
    return merged;
}

// The first column b ≥ c that starts a unit whatever the merges above it
// decide: b = 0, b = n, or column b − 1's parent is not b, so that neither a
// supernode (extendsSupernode) nor a merge (takesInBelow) joins b − 1 to b.
std::int32_t unitBoundaryFrom(std::span<const std::int32_t> parents, std::int32_t c) {
    const auto n = static_cast<std::int32_t>(parents.size());
    while (c > 0 && c < n && parents[c - 1] == c) ++c;
    return c;
}

// Columns per part of the merges, which weigh several times a column of the
// other passes.
constexpr std::int64_t columnsPerMergingPart = std::int64_t{1} << 14;

// The supernodes of all columns, in parts on the threads. A part is cut where
// a unit starts whatever is merged above it, so that each part's columns end
// in the units that one pass from the top would find: part k writes
// blockFirst in its own columns only, and the join orders those writes before
// any read. A factor without such columns (a band: every column's parent the
// next) stays one part.
MergedSupernodes mergeSupernodes(const CompressedColumns& factor, std::span<const std::int32_t> parents,
                                 std::span<const std::int64_t> p, std::int64_t largestNested, int threads,
                                 KernelPlan& plan) {
    const auto n = static_cast<std::int32_t>(factor.n);
    const int parts = partsFor(threads, n, columnsPerMergingPart);
    std::vector<std::int32_t> cuts(static_cast<std::size_t>(parts) + 1, n);
    for (int k = 0; k < parts; ++k)
        cuts[static_cast<std::size_t>(k)] =
            unitBoundaryFrom(parents, static_cast<std::int32_t>(evenPartStart(n, parts, k)));
    std::vector<MergedSupernodes> own(static_cast<std::size_t>(parts));
    runParts(parts, [&](int k) {
        const auto at = static_cast<std::size_t>(k);
        own[at] = mergeSupernodesIn(factor, parents, p, largestNested, cuts[at], cuts[at + 1], plan);
    });
    MergedSupernodes merged;
    for (const MergedSupernodes& part : own) {
        merged.totalWork += part.totalWork;
        merged.largestOrder = std::max(merged.largestOrder, part.largestOrder);
    }
    return merged;
}

// Which supernodes all the threads share, into sharedSupernode, and the
// blocks' sizes for each kind. In parts on the threads: each marks its own
// supernodes and finds its own largest sizes.
void markSharedSupernodes(const CompressedColumns& factor, std::span<const std::int64_t> p, std::int64_t soloOrder,
                          int threads, KernelPlan& plan) {
    const int parts = partsFor(threads, factor.n, columnsPerPart);
    std::vector<BlockSizes> own(static_cast<std::size_t>(parts)), shared(static_cast<std::size_t>(parts));
    runParts(parts, [&](int k) {
        BlockSizes ownSizes, sharedSizes;
        const auto end = static_cast<std::int32_t>(evenPartStart(factor.n, parts, k + 1));
        for (auto e = static_cast<std::int32_t>(evenPartStart(factor.n, parts, k)); e < end; ++e) {
            const std::int32_t s = plan.blockFirst[e];
            if (s < 0) continue;
            const bool isShared =
                plan.threads > 1 && (supernodeOrder(p, s, e) > soloOrder ||
                                     unitWork(factor, p, plan.blockFirst, e) >= plan.tuning.sharedWork);
            plan.sharedSupernode[e] = isShared ? 1 : 0;
            addSupernode(isShared ? sharedSizes : ownSizes, factor, p, s, e);
        }
        own[static_cast<std::size_t>(k)] = ownSizes;
        shared[static_cast<std::size_t>(k)] = sharedSizes;
    });
    const auto largest = [](BlockSizes& into, const BlockSizes& part) {
        into.order = std::max(into.order, part.order);
        into.width = std::max(into.width, part.width);
        into.slots = std::max(into.slots, part.slots);
    };
    for (int k = 0; k < parts; ++k) {
        largest(plan.ownBlocks, own[static_cast<std::size_t>(k)]);
        largest(plan.sharedBlocks, shared[static_cast<std::size_t>(k)]);
    }
}

// The supernodes and their merges, the threads that the work pays for and
// which supernodes they share.
void findSupernodes(const CompressedColumns& factor, std::span<const std::int32_t> parents,
                    std::span<const std::int64_t> p, KernelPlan& plan) {
    const int threads = std::max(1, plan.tuning.threads);
    const std::int64_t largestNested = largestNestedOrder(parents, p, threads);
    const MergedSupernodes merged = mergeSupernodes(factor, parents, p, largestNested, threads, plan);
    const bool worthThreads = merged.totalWork >= plan.tuning.threadedWork &&
                              merged.totalWork >= plan.tuning.threadedWorkPerColumn * static_cast<double>(factor.n);
    plan.threads = worthThreads ? threads : 1;
    const std::int64_t soloOrder =
        soloOrderBound(plan.tuning, merged.largestOrder, plan.threads, factor.n, p[factor.n]);
    markSharedSupernodes(factor, p, soloOrder, threads, plan);
}

// Per column, the supernodes whose first row of L below the diagonal lies
// there: their parent, as far as their blocks go (requested pairs can make P's
// tree differ, which costs a gather at worst).
void countChildSupernodes(std::span<const std::int32_t> parents, KernelPlan& plan) {
    for (std::size_t e = 0; e < parents.size(); ++e) {
        if (plan.blockFirst[e] < 0 || parents[e] < 0) continue;
        std::uint8_t& count = plan.childSupernodes[static_cast<std::size_t>(parents[e])];
        count = static_cast<std::uint8_t>(std::min(count + 1, 255));
    }
}

}  // namespace

VectorTarget detectVectorTarget() {
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx512f")) return VectorTarget::Avx512;
    if (__builtin_cpu_supports("avx")) return VectorTarget::Avx;
#endif
    return VectorTarget::Baseline;
}

std::int64_t BlockSizes::blockSize() const {
    return checkedMulAdd(static_cast<std::int64_t>(kernel::paddedOrder(static_cast<std::size_t>(order))), order);
}

KernelPlan planKernel(const CompressedColumns& factor, const CompressedColumns& closed, const HostMemory& memory,
                      const KernelTuning& tuning) {
    return planKernel(factor, closed, factorParents(factor, memory), memory, tuning);
}

KernelPlan planKernel(const CompressedColumns& factor, const CompressedColumns& closed,
                      std::span<const std::int32_t> parents, const HostMemory& memory, const KernelTuning& tuning) {
    KernelPlan plan;
    plan.n = factor.n;
    plan.tuning = tuning;
    plan.target = detectVectorTarget();
    plan.blockFirst = allocateArray<std::int32_t>(factor.n, -1, memory);
    plan.sharedSupernode = allocateArray<std::uint8_t>(factor.n, 0, memory);
    findSupernodes(factor, parents, closed.colStarts, plan);
    plan.childSupernodes = allocateArray<std::uint8_t>(factor.n, 0, memory);
    countChildSupernodes(parents, plan);
    if (plan.threads > 1)
        plan.schedule = buildKernelSchedule(factor, closed, parents, plan.blockFirst, plan.sharedSupernode,
                                            tuning.grain, plan.threads, memory);
    return plan;
}

}  // namespace kelmora
