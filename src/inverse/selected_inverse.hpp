#pragma once
// Entries of Z = A⁻¹, A = L·Lᵀ, on a closed pattern P, from the factor L alone
// (the Takahashi recursion), computed in place and reproducibly bit for bit.
//
// With d = L(i,i) and S(i) the rows g > i of L's column i:
//   Z(i,i) = 1/(d·d) − Σ (Z(g,i)·L(g,i))·(1/d)
//   Z(r,i) =     0   − Σ (Z(max(r,g), min(r,g))·L(g,i))·(1/d),   r > i,
// every term rounded on its own and subtracted at once, in ascending order of g;
// in the scaled arithmetic (arithmetic.hpp) each term is Z·(L(g,i)·(1/d)).
// Columns go from last to first, and in each column the diagonal comes last.
// Every NaN of the result is the quiet NaN 0x7ff8000000000000, whatever the
// processor makes.
//
// The kernel's words:
//   unit        what is computed as one: a supernode, or a single column.
//   supernode   columns s..e whose rows nest in P, computed through a dense
//               block of Z on their rows: s..e, then T, the rows below.
//   task        what one thread takes from the ready tasks: a unit, or a
//               small subtree of units (a forest's small trees together).
//   job         a share of a supernode that all threads split: a chunk of
//               the gather of Z(T, T), a chunk of T's rows, or a panel.
//   panel       tileRows consecutive rows of a dense block, stored column
//               after column; a tile is one panel's part of one column.
//   slab        a few panels of rows that stay in cache while every column of
//               the supernode works on them.
//   work area   one thread's scratch (or a shared supernode's): slots of the
//               rows, two dense blocks, runs.
//   run         consecutive slots of a column's terms where L and P hold the
//               same rows.
//   kept block  a copy of a finished supernode's block, for its later
//               children (the first finds it as the previous block).
//
// Why the bits do not depend on the thread count: every entry is written by
// one thread, once, never summed across threads; every entry's terms are
// subtracted in the same ascending order with the same roundings, whichever
// thread, tile or vector lane computes it (kernel_term.hpp); and a unit starts
// only once the entries it reads are final.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "inverse/arithmetic.hpp"
#include "inverse/kernel_work_area.hpp"
#include "inverse/kernel_plan.hpp"
#include "pattern/compressed_columns.hpp"
#include "control/host_memory.hpp"
#include "control/interrupted.hpp"

namespace kelmora {

// Scratch space of the kernel, sized by a plan; every call on the plan may
// use it, one call at a time. Nothing in it carries over from one call to the
// next.
struct KernelWorkspace {
    // One work area for each thread, and when threads run, two more for the
    // supernodes they share (the second one borrows the first one's previous
    // block while the first no longer reads it). A work area's dense blocks hold Z
    // on the rows of one supernode, both triangles, in panels of rows: its own
    // and the previous one's, kept because the next supernode is usually its
    // child and finds its own Z(T, T) there. Their order is at most sqrt(2·|P|), since P holds that
    // block's lower triangle; a thread's own blocks are of the order that
    // planKernel lets a thread take alone (kernel_plan.cpp, soloOrderBound).
    OwnedArray<kernel::WorkArea> areas;
    // The areas as allocated, where every call starts from.
    OwnedArray<kernel::WorkArea> initialAreas;
    // Every area's arrays, laid out in selected_inverse.cpp: the scratch, the
    // dense blocks, the kept blocks.
    OwnedArray<std::byte> areaSpace[3];
    // Where the panels of the shared supernodes' diagonal blocks stand, the
    // second one's after the first one's.
    OwnedArray<std::int32_t> wavefront;
    // What each job of rows of the shared supernodes reports (the lowest
    // column that it has finished in all its rows), the second one's after
    // the first one's.
    OwnedArray<std::int32_t> rowsReported;
    // The threads' heaps of ready tasks: supernodes they share apart from the
    // others, since those wait for a shared area.
    OwnedArray<std::int32_t> ownReady;
    OwnedArray<std::int32_t> sharedReady;
};

// Terms between two questions whether to stop: a few milliseconds of work.
inline constexpr double pollInterval = double(1 << 24);

// The scratch that a plan's calls need, from `memory`; throws std::bad_alloc.
KernelWorkspace makeKernelWorkspace(const KernelPlan& plan, const HostMemory& memory);

// `plan` comes from planKernel for L's pattern and P, and `workspace` from
// makeKernelWorkspace for the plan. `factor` is L: every column stores its
// diagonal first and then its rows below the diagonal, ascending. `inverse`
// holds P in its column starts and, unless `rowsOf` is given, in its rows:
// lower triangular, every diagonal position present, rows ascending, and
// closed (for every (r, i) in P and every row g of L's column i,
// (max(r,g), min(r,g)) is in P). Every value of `inverse` is overwritten with
// the matching entry of Z; nothing else is written, nothing is checked (the
// caller guarantees the requirements), and nothing is allocated but the
// threads themselves, which start and end within the call (when some cannot
// start, the others do the same work).
// rowsOf, when not null, is P with the same column starts: the kernel then
// writes P's rows into `inverse` too, each column's by the thread that
// computes the column, just before it does. Every page of the result's rows
// and values is then first touched by the threads, so that a result that
// nothing touched before pays its page faults on all of them, and each
// column's rows and values are written by one thread.
// stopRequested, when not null, is asked on the caller's thread alone, about
// every pollInterval multiply-subtract terms; when it answers true the kernel
// throws Interrupted, leaving Z incomplete.
// arithmetic: how each term rounds (arithmetic.hpp).
void computeSelectedInverse(const KernelPlan& plan, const CompressedColumns& factor, const ResultColumns& inverse,
                            KernelWorkspace& workspace, const std::function<bool()>* stopRequested = nullptr,
                            const CompressedColumns* rowsOf = nullptr, Arithmetic arithmetic = Arithmetic::Exact);

}  // namespace kelmora
