#include "inverse/kernel_schedule.hpp"

#include <algorithm>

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
// walk's stack.
struct ScheduleScratch {
    OwnedArray<std::int32_t> owner;
    OwnedArray<std::int32_t> nextChildAt;
    OwnedArray<double> subtreeWork;
    OwnedArray<std::uint8_t> holdsShared;
    OwnedArray<std::int32_t> stack;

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

// Each unit's subtree: its units, its work, the work on its heaviest path and
// whether it holds a shared supernode; children before parents (a parent's
// last column is greater than its children's).
void sumSubtrees(KernelSchedule& sc, ScheduleScratch& scratch, const CompressedColumns& factor,
                 const CompressedColumns& closed, std::span<const std::int32_t> blockFirst,
                 std::span<const std::uint8_t> sharedSupernode) {
    const auto n = static_cast<std::int32_t>(factor.n);
    for (std::int32_t e = 0; e < n; ++e) {
        if (!scratch.isUnit(e)) continue;
        sc.subtreeUnits[e] = 0;
        scratch.subtreeWork[e] = 0;
        sc.priority[e] = 0;
        scratch.holdsShared[e] = 0;
    }
    const std::span<const std::int64_t> p = closed.colStarts;
    for (std::int32_t e = 0; e < n; ++e) {
        if (!scratch.isUnit(e)) continue;
        const double work = unitWork(factor, p, blockFirst, e);
        sc.subtreeUnits[e] += 1;
        scratch.subtreeWork[e] += work;
        sc.priority[e] += work;
        scratch.holdsShared[e] |= sharedSupernode[e];
        const std::int32_t up = sc.unitParent[e];
        if (up < 0) continue;
        sc.subtreeUnits[up] += sc.subtreeUnits[e];
        scratch.subtreeWork[up] += scratch.subtreeWork[e];
        sc.priority[up] = std::max(sc.priority[up], sc.priority[e]);
        scratch.holdsShared[up] |= scratch.holdsShared[e];
    }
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
                                   std::span<const std::uint8_t> sharedSupernode, double grain,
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
                            allocateArray<double>(order, memory), allocateArray<std::uint8_t>(order, memory),
                            allocateArray<std::int32_t>(order, memory)};

    linkUnits(sc, scratch, factor, closed, parents, blockFirst, memory);
    listChildren(sc, scratch, n);
    sumSubtrees(sc, scratch, factor, closed, blockFirst, sharedSupernode);
    placeDepthFirst(sc, scratch, n, grain);
    bundleRoots(sc, scratch.subtreeWork, grain);
    return sc;
}

}  // namespace kelmora
