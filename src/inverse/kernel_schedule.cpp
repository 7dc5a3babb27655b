#include "inverse/kernel_schedule.hpp"

#include <algorithm>

namespace kelmora {
namespace {

// Column c's parent in the elimination tree of P's symmetric pattern, into
// `parent` (−1 for a root); Liu's algorithm with path compression. It needs P's
// rows row by row: every column waits in the list of its next row.
void eliminationTree(const ResultColumns& inverse, std::int32_t n, KernelSchedule& sc, std::int32_t* parent) {
    std::int32_t* ancestor = sc.ancestor.data();
    std::int32_t* head = sc.listHead.data();
    std::int32_t* next = sc.listNext.data();
    std::int64_t* position = sc.position.data();
    auto enqueue = [&](std::int32_t c) {
        if (position[c] >= inverse.colStarts[c + 1]) return;
        const auto r = static_cast<std::int32_t>(inverse.rowIndices[position[c]]);
        next[c] = head[r];
        head[r] = c;
    };
    for (std::int32_t c = 0; c < n; ++c) head[c] = -1;
    for (std::int32_t c = 0; c < n; ++c) {
        position[c] = inverse.colStarts[c] + 1;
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

// P is L's pattern when every column holds as many rows in both (P holds L).
bool sameAsFactor(const CompressedColumns& factor, const ResultColumns& inverse) {
    for (std::int64_t c = 0; c < factor.n; ++c)
        if (factor.colCount(c) != inverse.colCount(c)) return false;
    return true;
}

}  // namespace

KernelSchedule allocateKernelSchedule(std::int64_t n, const HostMemory& memory) {
    KernelSchedule sc;
    sc.unitParent = allocateArray<std::int32_t>(n, memory);
    sc.childStart = allocateArray<std::int32_t>(n + 1, memory);
    sc.children = allocateArray<std::int32_t>(n, memory);
    sc.sequence = allocateArray<std::int32_t>(n, memory);
    sc.place = allocateArray<std::int32_t>(n, memory);
    sc.subtreeUnits = allocateArray<std::int32_t>(n, memory);
    sc.priority = allocateArray<double>(n, memory);
    sc.bundled = allocateArray<std::uint8_t>(n, memory);
    sc.taskUnits = allocateArray<std::int32_t>(n, memory);
    sc.ancestor = allocateArray<std::int32_t>(n, memory);
    sc.listHead = allocateArray<std::int32_t>(n, memory);
    sc.listNext = allocateArray<std::int32_t>(n, memory);
    sc.position = allocateArray<std::int64_t>(n, memory);
    sc.subtreeWork = allocateArray<double>(n, memory);
    return sc;
}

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

// The roots come in the sequence one after another, each followed by its
// subtree. A bundled root takes in the bundled roots after it while their work
// together stays below the grain.
void bundleRoots(KernelSchedule& sc, double grain) {
    for (std::int32_t k = 0; k < sc.units; ++k) sc.taskUnits[sc.sequence[k]] = sc.subtreeUnits[sc.sequence[k]];
    for (std::int32_t k = 0; k < sc.units;) {
        const std::int32_t head = sc.sequence[k];
        k += sc.subtreeUnits[head];
        if (!sc.bundled[head]) continue;
        double work = sc.subtreeWork[head];
        while (k < sc.units) {
            const std::int32_t root = sc.sequence[k];
            if (!sc.bundled[root] || work + sc.subtreeWork[root] >= grain) break;
            work += sc.subtreeWork[root];
            sc.taskUnits[head] += sc.subtreeUnits[root];
            sc.taskUnits[root] = 0;
            --sc.tasks;
            k += sc.subtreeUnits[root];
        }
    }
}

}  // namespace

void buildKernelSchedule(const CompressedColumns& factor, const ResultColumns& inverse,
                         std::span<const std::int32_t> blockFirst, std::span<const std::uint8_t> splitBlock,
                         double grain, KernelSchedule& sc) {
    const auto n = static_cast<std::int32_t>(factor.n);
    // Column parents first, in unitParent; then the owner of every column
    // (the last column of its unit) in sequence, as scratch.
    std::int32_t* parent = sc.unitParent.data();
    if (sameAsFactor(factor, inverse)) {
        for (std::int32_t c = 0; c < n; ++c)
            parent[c] = factor.colCount(c) > 1 ? static_cast<std::int32_t>(factor.colRows(c)[1]) : -1;
    } else {
        eliminationTree(inverse, n, sc, parent);
    }
    std::int32_t* owner = sc.sequence.data();
    for (std::int32_t e = n - 1; e >= 0;) {
        const std::int32_t s = blockFirst[e] >= 0 ? blockFirst[e] : e;
        for (std::int32_t c = s; c <= e; ++c) owner[c] = e;
        e = s - 1;
    }
    auto isUnit = [&](std::int32_t c) { return owner[c] == c; };
    for (std::int32_t e = 0; e < n; ++e)
        if (isUnit(e)) parent[e] = parent[e] >= 0 ? owner[parent[e]] : -1;

    // Children in descending order, by counts.
    std::int32_t* childStart = sc.childStart.data();
    std::fill(childStart, childStart + n + 1, 0);
    for (std::int32_t e = 0; e < n; ++e)
        if (isUnit(e) && parent[e] >= 0) ++childStart[parent[e] + 1];
    for (std::int32_t c = 0; c < n; ++c) childStart[c + 1] += childStart[c];
    std::int32_t* fillAt = sc.ancestor.data();
    std::copy(childStart, childStart + n, fillAt);
    for (std::int32_t e = n - 1; e >= 0; --e)
        if (isUnit(e) && parent[e] >= 0) sc.children[fillAt[parent[e]]++] = e;

    // Sizes, work and the heaviest path, children before parents (a parent's
    // last column is greater than its children's). listHead holds 1 for a
    // subtree that holds a split supernode.
    std::int32_t* hasSplit = sc.listHead.data();
    for (std::int32_t e = 0; e < n; ++e) {
        if (!isUnit(e)) continue;
        sc.subtreeUnits[e] = 0;
        sc.subtreeWork[e] = 0;
        sc.priority[e] = 0;
        hasSplit[e] = 0;
    }
    const std::span<const std::int64_t> p = inverse.colStarts;
    for (std::int32_t e = 0; e < n; ++e) {
        if (!isUnit(e)) continue;
        const double work = unitWork(factor, p, blockFirst, e);
        sc.subtreeUnits[e] += 1;
        sc.subtreeWork[e] += work;
        sc.priority[e] += work;
        hasSplit[e] |= splitBlock[e];
        const std::int32_t up = parent[e];
        if (up < 0) continue;
        sc.subtreeUnits[up] += sc.subtreeUnits[e];
        sc.subtreeWork[up] += sc.subtreeWork[e];
        sc.priority[up] = std::max(sc.priority[up], sc.priority[e]);
        hasSplit[up] |= hasSplit[e];
    }

    // The sequence: depth first from the roots, greatest first; the stack
    // lives in ancestor.
    std::int32_t* stack = sc.ancestor.data();
    std::int32_t depth = 0;
    for (std::int32_t e = 0; e < n; ++e)
        if (isUnit(e) && parent[e] < 0) stack[depth++] = e;
    std::int32_t placed = 0;
    sc.tasks = 0;
    while (depth > 0) {
        const std::int32_t u = stack[--depth];
        sc.place[u] = placed;
        sc.sequence[placed++] = u;
        sc.bundled[u] = sc.subtreeWork[u] < grain && !hasSplit[u];
        if (!sc.bundled[u] || parent[u] < 0 || !sc.bundled[parent[u]]) ++sc.tasks;
        for (std::int32_t k = childStart[u + 1]; k-- > childStart[u];) stack[depth++] = sc.children[k];
    }
    sc.units = placed;
    bundleRoots(sc, grain);
}

}  // namespace kelmora
