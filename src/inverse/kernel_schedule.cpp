#include "inverse/kernel_schedule.hpp"

#include <algorithm>
#include <functional>
#include <vector>

#include "control/parallel_parts.hpp"

namespace kelmora {
namespace {

// Column c's parent in the elimination tree of P's symmetric pattern, into
// `parent` (−1 for a root); Liu's algorithm with path compression. It needs P's
// rows row by row: every column waits in the list of its next row.
void eliminationTree(const CompressedColumns& closed, std::int32_t n, const HostMemory& memory, std::int32_t* parent) {
    // The path-compressed ancestors; per row, the columns waiting for it, as
    // a list; per column, where its next row stands.
    OwnedArray<std::int32_t> ancestorOf = allocateArray<std::int32_t>(n, memory);
    OwnedArray<std::int32_t> waitingHead = allocateArray<std::int32_t>(n, memory);
    OwnedArray<std::int32_t> waitingNext = allocateArray<std::int32_t>(n, memory);
    OwnedArray<std::int64_t> nextRowAt = allocateArray<std::int64_t>(n, memory);
    std::int32_t* ancestor = ancestorOf.data();
    std::int32_t* head = waitingHead.data();
    std::int32_t* next = waitingNext.data();
    std::int64_t* position = nextRowAt.data();
    auto enqueue = [&](std::int32_t c) {
        if (position[c] >= closed.colStarts[c + 1]) return;
        const auto r = static_cast<std::int32_t>(closed.rowIndices[static_cast<std::size_t>(position[c])]);
        next[c] = head[r];
        head[r] = c;
    };
    for (std::int32_t c = 0; c < n; ++c) head[c] = -1;
    for (std::int32_t c = 0; c < n; ++c) {
        position[c] = closed.colStarts[c] + 1;
        enqueue(c);
    }
    for (std::int32_t r = 0; r < n; ++r) {
        parent[r] = -1;
        ancestor[r] = -1;
        for (std::int32_t c = head[r]; c != -1;) {
            const std::int32_t following = next[c];
            std::int32_t x = c;
            while (ancestor[x] != -1 && ancestor[x] != r) {
                const std::int32_t up = ancestor[x];
                ancestor[x] = r;
                x = up;
            }
            if (ancestor[x] == -1) {
                ancestor[x] = r;
                parent[x] = r;
            }
            ++position[c];
            enqueue(c);
            c = following;
        }
    }
}

// P is L's pattern when every column holds as many rows in both (P holds L);
// so it is, without a look at the counts, when P is L's own arrays.
bool sameAsFactor(const CompressedColumns& factor, const CompressedColumns& closed) {
    if (closed.colStarts.data() == factor.colStarts.data()) return true;
    for (std::int64_t c = 0; c < factor.n; ++c)
        if (factor.colCount(c) != closed.colCount(c)) return false;
    return true;
}

}  // namespace

double unitWork(const CompressedColumns& factor, std::span<const std::int64_t> p,
                std::span<const std::int32_t> blockFirst, std::int32_t e) {
    const std::int32_t s = blockFirst[e];
    if (s < 0) return static_cast<double>(p[e + 1] - p[e]) * static_cast<double>(factor.colCount(e));
    const auto order = static_cast<double>(supernodeOrder(p, s, e));
    double work = order * order;
    for (std::int32_t i = s; i <= e; ++i) work += (order - (i - s)) * static_cast<double>(factor.colCount(i));
    return work;
}

namespace {

// The scratch arrays of the schedule's steps, by unit or by column: the last
// column of each column's unit; where each unit's next child goes; its
// subtree's work and whether that holds a shared supernode; the depth-first
// walk's stack; for the subtree sums in parts, each part's roots and where a
// unit's gain from other parts is kept.
struct ScheduleScratch {
    OwnedArray<std::int32_t> owner;
    OwnedArray<std::int32_t> nextChildAt;
    OwnedArray<double> subtreeWork;
    OwnedArray<std::uint8_t> holdsShared;
    OwnedArray<std::int32_t> stack;
    OwnedArray<std::int32_t> partRoots;
    OwnedArray<std::int32_t> gainAt;

    bool isUnit(std::int32_t c) const { return owner[c] == c; }
};

// The units' parents in unitParent: first every column's, in the elimination
// tree of P (L's own when P is L's pattern), then each unit's, the unit that
// holds its last column's parent.
void linkUnits(KernelSchedule& sc, ScheduleScratch& scratch, const CompressedColumns& factor,
               const CompressedColumns& closed, std::span<const std::int32_t> parents,
               std::span<const std::int32_t> blockFirst, const HostMemory& memory) {
    const auto n = static_cast<std::int32_t>(factor.n);
    std::int32_t* parent = sc.unitParent.data();
    if (sameAsFactor(factor, closed)) {
        std::copy(parents.begin(), parents.end(), parent);
    } else {
        eliminationTree(closed, n, memory, parent);
    }
    for (std::int32_t e = n - 1; e >= 0;) {
        const std::int32_t s = blockFirst[e] >= 0 ? blockFirst[e] : e;
        for (std::int32_t c = s; c <= e; ++c) scratch.owner[c] = e;
        e = s - 1;
    }
    for (std::int32_t e = 0; e < n; ++e)
        if (scratch.isUnit(e)) parent[e] = parent[e] >= 0 ? scratch.owner[parent[e]] : -1;
}

// Every unit's children in descending order, by counts.
void listChildren(KernelSchedule& sc, ScheduleScratch& scratch, std::int32_t n) {
    const std::int32_t* parent = sc.unitParent.data();
    std::int32_t* childStart = sc.childStart.data();
    std::fill(childStart, childStart + n + 1, 0);
    for (std::int32_t e = 0; e < n; ++e)
        if (scratch.isUnit(e) && parent[e] >= 0) ++childStart[parent[e] + 1];
    for (std::int32_t c = 0; c < n; ++c) childStart[c + 1] += childStart[c];
    std::copy(childStart, childStart + n, scratch.nextChildAt.data());
    for (std::int32_t e = n - 1; e >= 0; --e)
        if (scratch.isUnit(e) && parent[e] >= 0) sc.children[scratch.nextChildAt[parent[e]]++] = e;
}

// Columns per part of the subtree sums: a part of 2¹⁴ columns outweighs
// starting its thread several times over.
constexpr std::int64_t columnsPerSumPart = std::int64_t{1} << 14;

// The first column b ≥ c where a unit starts (b = 0, b = n, or b − 1 is a
// unit's last column).
std::int32_t unitStartFrom(const ScheduleScratch& scratch, std::int32_t c, std::int32_t n) {
    while (c > 0 && c < n && !scratch.isUnit(c - 1)) ++c;
    return c;
}

// The columns first..last−1 of one part of the subtree sums, whole units.
struct SumPart {
    std::int32_t first = 0;
    std::int32_t last = 0;
    // The part's units whose parent lies in a later part, in ascending order,
    // written into partRoots from `first` on; their count.
    std::int32_t roots = 0;
};

// Each unit's subtree within its part: its units, its work, the work on its
// heaviest path and whether it holds a shared supernode; children before
// parents (a parent's last column is greater than its children's). Writes only
// the part's own columns of every array.
void sumWithinPart(KernelSchedule& sc, ScheduleScratch& scratch, const CompressedColumns& factor,
                   std::span<const std::int64_t> p, std::span<const std::int32_t> blockFirst,
                   std::span<const std::uint8_t> sharedSupernode, SumPart& part) {
    for (std::int32_t e = part.first; e < part.last; ++e) {
        scratch.gainAt[e] = -1;
        if (!scratch.isUnit(e)) continue;
        sc.subtreeUnits[e] = 0;
        scratch.subtreeWork[e] = 0;
        sc.priority[e] = 0;
        scratch.holdsShared[e] = 0;
    }
    for (std::int32_t e = part.first; e < part.last; ++e) {
        if (!scratch.isUnit(e)) continue;
        const double work = unitWork(factor, p, blockFirst, e);
        sc.subtreeUnits[e] += 1;
        scratch.subtreeWork[e] += work;
        sc.priority[e] += work;
        scratch.holdsShared[e] |= sharedSupernode[e];
        const std::int32_t up = sc.unitParent[e];
        if (up < 0) continue;
        if (up >= part.last) {
            scratch.partRoots[part.first + part.roots++] = e;
            continue;
        }
        sc.subtreeUnits[up] += sc.subtreeUnits[e];
        scratch.subtreeWork[up] += scratch.subtreeWork[e];
        sc.priority[up] = std::max(sc.priority[up], sc.priority[e]);
        scratch.holdsShared[up] |= scratch.holdsShared[e];
    }
}

// What a unit's subtree holds outside the unit's own part (in parts before
// it, as children come before parents): the sums of its subtree's units
// there, and the heaviest path down through them.
struct Gain {
    std::int32_t units = 0;
    double work = 0;
    std::uint8_t holdsShared = 0;
    double heaviestBelow = 0;
};

// Completes the subtree sums of the units whose subtrees reach into other
// parts: the ancestors of the parts' roots. Each part's root passes its whole
// sums to its parent, and every unit so gaining passes its gain on to its
// parent in its own part (whose sums already hold the unit's own) or its whole
// sums to one in a later part; the units in ascending order, each once it has
// all its gains, as a unit's parent is greater than the unit. Each unit's
// work is a whole number, so these sums are exact in any order until they
// pass 2⁵³: the same as one pass over all units gives.
void addAcrossParts(KernelSchedule& sc, ScheduleScratch& scratch, const CompressedColumns& factor,
                    std::span<const std::int64_t> p, std::span<const std::int32_t> blockFirst,
                    std::span<const SumPart> parts) {
    std::vector<Gain> gains;
    std::vector<std::int32_t> waiting;  // a min-heap of the units with a gain
    const auto gainOf = [&](std::int32_t u) -> Gain& {
        if (scratch.gainAt[u] < 0) {
            scratch.gainAt[u] = static_cast<std::int32_t>(gains.size());
            gains.emplace_back();
            waiting.push_back(u);
            std::push_heap(waiting.begin(), waiting.end(), std::greater<>());
        }
        return gains[static_cast<std::size_t>(scratch.gainAt[u])];
    };
    const auto partOf = [&](std::int32_t c) {
        return std::upper_bound(parts.begin(), parts.end(), c,
                                [](std::int32_t col, const SumPart& part) { return col < part.last; });
    };
    for (const SumPart& part : parts)
        for (std::int32_t k = 0; k < part.roots; ++k) gainOf(scratch.partRoots[part.first + k]);
    while (!waiting.empty()) {
        std::pop_heap(waiting.begin(), waiting.end(), std::greater<>());
        const std::int32_t u = waiting.back();
        waiting.pop_back();
        const Gain gain = gains[static_cast<std::size_t>(scratch.gainAt[u])];
        sc.subtreeUnits[u] += gain.units;
        scratch.subtreeWork[u] += gain.work;
        scratch.holdsShared[u] |= gain.holdsShared;
        sc.priority[u] = std::max(sc.priority[u], unitWork(factor, p, blockFirst, u) + gain.heaviestBelow);
        const std::int32_t up = sc.unitParent[u];
        if (up < 0) continue;
        const bool passesWhole = partOf(u) != partOf(up);
        Gain& above = gainOf(up);
        above.units += passesWhole ? sc.subtreeUnits[u] : gain.units;
        above.work += passesWhole ? scratch.subtreeWork[u] : gain.work;
        above.holdsShared |= passesWhole ? scratch.holdsShared[u] : gain.holdsShared;
        above.heaviestBelow = std::max(above.heaviestBelow, sc.priority[u]);
    }
}

// Each unit's subtree: its units, its work, the work on its heaviest path and
// whether it holds a shared supernode. In parts on the threads, cut where
// units start: part k writes only its own columns of the arrays and of
// partRoots, and the join orders those writes before
// addAcrossParts reads them on the calling thread.
void sumSubtrees(KernelSchedule& sc, ScheduleScratch& scratch, const CompressedColumns& factor,
                 const CompressedColumns& closed, std::span<const std::int32_t> blockFirst,
                 std::span<const std::uint8_t> sharedSupernode, int threads) {
    const auto n = static_cast<std::int32_t>(factor.n);
    const int count = partsFor(threads, n, columnsPerSumPart);
    std::vector<SumPart> parts(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) {
        parts[static_cast<std::size_t>(k)].first =
            unitStartFrom(scratch, static_cast<std::int32_t>(evenPartStart(n, count, k)), n);
        if (k > 0) parts[static_cast<std::size_t>(k - 1)].last = parts[static_cast<std::size_t>(k)].first;
    }
    parts.back().last = n;
    const std::span<const std::int64_t> p = closed.colStarts;
    runParts(count, [&](int k) {
        sumWithinPart(sc, scratch, factor, p, blockFirst, sharedSupernode, parts[static_cast<std::size_t>(k)]);
    });
    addAcrossParts(sc, scratch, factor, p, blockFirst, parts);
}

// The sequence, depth first from the roots, greatest first; which subtrees are
// bundled, and the tasks before the roots' bundles.
void placeDepthFirst(KernelSchedule& sc, ScheduleScratch& scratch, std::int32_t n, double grain) {
    const std::int32_t* parent = sc.unitParent.data();
    std::int32_t* stack = scratch.stack.data();
    std::int32_t depth = 0;
    for (std::int32_t e = 0; e < n; ++e)
        if (scratch.isUnit(e) && parent[e] < 0) stack[depth++] = e;
    std::int32_t placed = 0;
    sc.tasks = 0;
    while (depth > 0) {
        const std::int32_t u = stack[--depth];
        sc.place[u] = placed;
        sc.sequence[placed++] = u;
        sc.bundled[u] = scratch.subtreeWork[u] < grain && !scratch.holdsShared[u];
        if (!sc.bundled[u] || parent[u] < 0 || !sc.bundled[parent[u]]) ++sc.tasks;
        for (std::int32_t k = sc.childStart[u + 1]; k-- > sc.childStart[u];) stack[depth++] = sc.children[k];
    }
    sc.units = placed;
}

// The roots come in the sequence one after another, each followed by its
// subtree. A bundled root takes in the bundled roots after it while their work
// together stays below the grain.
void bundleRoots(KernelSchedule& sc, std::span<const double> subtreeWork, double grain) {
    for (std::int32_t k = 0; k < sc.units; ++k) sc.taskUnits[sc.sequence[k]] = sc.subtreeUnits[sc.sequence[k]];
    for (std::int32_t k = 0; k < sc.units;) {
        const std::int32_t head = sc.sequence[k];
        k += sc.subtreeUnits[head];
        if (!sc.bundled[head]) continue;
        double work = subtreeWork[head];
        while (k < sc.units) {
            const std::int32_t root = sc.sequence[k];
            if (!sc.bundled[root] || work + subtreeWork[root] >= grain) break;
            work += subtreeWork[root];
            sc.taskUnits[head] += sc.subtreeUnits[root];
            sc.taskUnits[root] = 0;
            --sc.tasks;
            k += sc.subtreeUnits[root];
        }
    }
}

}  // namespace

KernelSchedule buildKernelSchedule(const CompressedColumns& factor, const CompressedColumns& closed,
                                   std::span<const std::int32_t> parents, std::span<const std::int32_t> blockFirst,
                                   std::span<const std::uint8_t> sharedSupernode, double grain, int threads,
                                   const HostMemory& memory) {
    const std::int64_t order = factor.n;
    const auto n = static_cast<std::int32_t>(order);
    KernelSchedule sc;
    sc.unitParent = allocateArray<std::int32_t>(order, memory);
    sc.childStart = allocateArray<std::int32_t>(order + 1, memory);
    sc.children = allocateArray<std::int32_t>(order, memory);
    sc.sequence = allocateArray<std::int32_t>(order, memory);
    sc.place = allocateArray<std::int32_t>(order, memory);
    sc.subtreeUnits = allocateArray<std::int32_t>(order, memory);
    sc.priority = allocateArray<double>(order, memory);
    sc.bundled = allocateArray<std::uint8_t>(order, memory);
    sc.taskUnits = allocateArray<std::int32_t>(order, memory);
    ScheduleScratch scratch{allocateArray<std::int32_t>(order, memory), allocateArray<std::int32_t>(order, memory),
                            allocateArray<double>(order, memory),       allocateArray<std::uint8_t>(order, memory),
                            allocateArray<std::int32_t>(order, memory), allocateArray<std::int32_t>(order, memory),
                            allocateArray<std::int32_t>(order, memory)};

    linkUnits(sc, scratch, factor, closed, parents, blockFirst, memory);
    listChildren(sc, scratch, n);
    sumSubtrees(sc, scratch, factor, closed, blockFirst, sharedSupernode, threads);
    placeDepthFirst(sc, scratch, n, grain);
    bundleRoots(sc, scratch.subtreeWork, grain);
    return sc;
}

}  // namespace kelmora
