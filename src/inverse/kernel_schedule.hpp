#pragma once
// In what order threads may compute the kernel's units (supernodes and single
// columns): a tree over the units in which every unit reads values of its
// ancestors only, so that a unit may start as soon as its parent is done.
//
// The tree is the elimination tree of P's symmetric pattern: every stored
// position (r, c) of P has r among c's ancestors there, and a unit reads Z only
// at rows its columns hold in P. When P is L's own (closed) pattern, that tree
// is given by each column's first row below the diagonal.

#include <cstdint>
#include <span>

#include "pattern/compressed_columns.hpp"
#include "control/host_memory.hpp"

namespace kelmora {

struct KernelSchedule {
    // By unit, named by its last column e (other columns are not units): the
    // parent unit or −1, and its children in descending order.
    OwnedArray<std::int32_t> unitParent;
    OwnedArray<std::int32_t> childStart;  // n + 1
    OwnedArray<std::int32_t> children;
    // Every unit before its subtree, children in descending order; the units of
    // u's subtree are sequence[place[u] .. place[u] + subtreeUnits[u]).
    OwnedArray<std::int32_t> sequence;
    OwnedArray<std::int32_t> place;
    OwnedArray<std::int32_t> subtreeUnits;
    // The estimated work on the heaviest path from the unit down to a leaf.
    OwnedArray<double> priority;
    // 1 when the unit's whole subtree goes to one thread as one task.
    OwnedArray<std::uint8_t> bundled;
    // For the unit that heads a bundled task, the units that task computes:
    // sequence[place[u] .. place[u] + taskUnits[u]), its subtree and, for a
    // root, the subtrees of the roots after it that it took in (the trees of a
    // forest share nothing); 0 for a root taken in by another.
    OwnedArray<std::int32_t> taskUnits;
    // The units, and the tasks: units outside bundles and the bundles' tops.
    std::int32_t units = 0;
    std::int64_t tasks = 0;
};

// The tree of the units given by blockFirst (s for the last column e of a
// supernode s..e, −1 for a single column) over the closed pattern P (its
// values are not read), with L's parents (pattern/factor_parents.hpp). A
// subtree whose work is below `grain` and that holds no supernode marked in
// sharedSupernode becomes one task, and so do consecutive roots of such
// subtrees while their work together stays below `grain`: a diagonal or
// block-diagonal factor is a forest of many small trees, which would
// otherwise each be a task of its own. Its passes over a large factor run on
// as many as `threads`; the schedule is the same for every count. Throws
// std::bad_alloc.
KernelSchedule buildKernelSchedule(const CompressedColumns& factor, const CompressedColumns& closed,
                                   std::span<const std::int32_t> parents, std::span<const std::int32_t> blockFirst,
                                   std::span<const std::uint8_t> sharedSupernode, double grain, int threads,
                                   const HostMemory& memory);

// The order of supernode s..e's dense block: its columns and the rows of P's
// column e below them. A supernode that took in the one below it computes its
// columns on all of them, more rows than P holds there.
inline std::int64_t supernodeOrder(std::span<const std::int64_t> inverseStarts, std::int32_t s, std::int32_t e) {
    return (e - s) + (inverseStarts[e + 1] - inverseStarts[e]);
}

// The work of unit e, in multiply-subtract terms and copied entries.
double unitWork(const CompressedColumns& factor, std::span<const std::int64_t> inverseStarts,
                std::span<const std::int32_t> blockFirst, std::int32_t e);

}  // namespace kelmora
