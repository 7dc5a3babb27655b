#pragma once
// The kernel's units of work, shared by the caller's loop and the threads: one
// column on its own, and one supernode in steps that several threads can split
// (gather Z(T, T), the rows of T, the diagonal block in panels of rows).
// Internal to the kernel.

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "inverse/selected_inverse.hpp"

namespace kelmora::kernel {

// A thread that stops because another one asked all to stop.
struct Abandoned {};

// A supernode s..e with the rows T below it; local rows 0..w−1 are s..e, w..
// the rows of T. The block is stored in panels of tileRows rows, each panel
// column after column.
struct Supernode {
    std::int32_t s = 0;
    std::int32_t e = 0;
    std::size_t w = 0;
    std::size_t order = 0;
    const std::int64_t* below = nullptr;  // the rows of T, order − w of them
    double* block = nullptr;
    // Some column holds fewer rows in L than in the block; its terms then go
    // by runs.
    bool mixed = false;
    // The area's previous block holds all of Z(T, T).
    bool fromPrevious = false;
    // The slots of T's rows are set in the area (for the gather from P or the runs).
    bool slotted = false;
    // The terms read Z(T, T) only in the columns of some of T's rows, the ones
    // that are L's rows in a column of the supernode (a mixed supernode's), so
    // the block holds Z(T, T) in those columns alone: `reads`, their local rows
    // in ascending order.
    bool partial = false;
    const std::int32_t* reads = nullptr;
    std::size_t readCount = 0;
    // Other threads work on the same block at once: a tile computes only the
    // lanes of its own rows.
    bool shared = false;
    // Multiply-subtract terms of one row across all the supernode's columns.
    double rowTerms = 0;
};

inline constexpr std::size_t tileRows = 16;

// Blocks of this order at most are kept for later children; larger ones are
// few, and their children gather from P.
inline constexpr std::size_t keptOrderLimit = 256;

// A block's column length: its order rounded up to whole panels of rows.
inline std::size_t paddedOrder(std::size_t order) { return (order + tileRows - 1) / tileRows * tileRows; }

// Doubles in a block of this order: whole panels of rows, every column.
inline std::size_t blockDoubles(std::size_t order) { return paddedOrder(order) * order; }

// How far one job of a shared supernode has come, for the jobs that wait on
// it: a column that only falls (the lowest the job has finished). Its owner
// reports each new column with release, after the writes the column covers; a
// waiting job reads it with acquire, and then reads those writes. It is set
// afresh (relaxed) only while no job of its supernode runs, before the jobs
// are handed out under the team's lock, which orders that setting before
// every report and every read.
class Progress {
  public:
    explicit Progress(std::int32_t* column) : column_(column) {}
    void start(std::int32_t column) const { ref().store(column, std::memory_order_relaxed); }
    void report(std::int32_t column) const { ref().store(column, std::memory_order_release); }
    std::int32_t seen() const { return ref().load(std::memory_order_acquire); }

  private:
    std::atomic_ref<std::int32_t> ref() const { return std::atomic_ref<std::int32_t>(*column_); }
    std::int32_t* column_;
};

// Where the diagonal block's panels stand when several threads share it:
// panel k's progress is the lowest column it has finished (its first row when
// none). Panel k computes each of its own columns once every later panel has
// finished that column.
struct Wavefront {
    std::int32_t* doneFrom = nullptr;
    Progress panel(std::size_t k) const { return Progress(doneFrom + k); }
};

// Asks, on the caller's area, whether to stop, and notices on every area that
// another stopped; throws Interrupted or Abandoned.
void checkStop(WorkArea& area);

inline void chargeWork(WorkArea& area, double terms) {
    if (area.poll.due(terms)) checkStop(area);
}

// Waits until `ready` holds, for work that another thread is finishing, asking
// the area meanwhile whether to stop.
template <class Ready>
void spinUntil(WorkArea& area, Ready&& ready) {
    for (unsigned spins = 1; !ready(); ++spins) {
        if (spins % 1024 == 0) checkStop(area);
        if (spins < 256) {
#if defined(__x86_64__) || defined(__i386__)
            _mm_pause();
#endif
        } else {
            std::this_thread::yield();
        }
    }
}

// Column i of Z on its own.
void invertColumn(const CompressedColumns& factor, const ResultColumns& inverse, WorkArea& area, std::int32_t i);

// Sets up supernode s..e on `area`: its runs and, where needed, its slots.
Supernode beginSupernode(const CompressedColumns& factor, const ResultColumns& inverse, WorkArea& area, std::int32_t s,
                         std::int32_t e, bool shared);
// Whether the area's previous block holds all of Z(T, T) that the supernode
// reads: T's rows, in whole columns where the terms read them.
bool previousHoldsBelow(const WorkArea& area, const Supernode& node);
// Z(T, T)'s lower triangle in T's local columns w + b0 .. w + b1 − 1, from P
// (when the area's previous block lacks Z(T, T)). In a partial block, those of
// the read columns, and the rows w + b0 .. w + b1 − 1 of the read columns above
// the diagonal.
void gatherBelow(const ResultColumns& inverse, const WorkArea& area, const Supernode& node, std::size_t b0,
                 std::size_t b1);
// The entries of local rows r0..r1−1 of T (r0 = w or a panel's first row) in
// every column of the supernode, and their mirrors above the diagonal block;
// first their rows of Z(T, T), from the previous block or mirrored from the
// gathered lower triangle (which needs every gather job of the rows above).
// With `reported`, the mirrors go group by group of columns, and the job
// reports there the lowest column that it has finished in all its rows.
void rowsBelow(VectorTarget target, const CompressedColumns& factor, WorkArea& area, const Supernode& node,
               std::size_t r0, std::size_t r1, const Progress* reported);
// The copy of the dense tiles that rowsBelow and diagonalRows run for the
// plan's target in `arithmetic` (kernel_tiles.cpp says why they may differ).
VectorTarget tilesTarget(VectorTarget target, Arithmetic arithmetic);
// The diagonal block's rows q0..q1−1 (whole panels, q1 = w or a panel's
// first row) in every column that has them, then the diagonal and the whole
// column of Z of each column li in q0..q1−1, written to `inverse`. With a
// wavefront, the panel waits for the later panels to finish each of its own
// columns, and reports the columns it finishes.
void diagonalRows(VectorTarget target, const CompressedColumns& factor, const ResultColumns& inverse, WorkArea& area,
                  const Supernode& node, std::size_t q0, std::size_t q1, const Wavefront* wavefront);
// Keeps the block as the area's previous one and clears the slots.
void endSupernode(WorkArea& area, const Supernode& node);
// Clears the slots, when the block serves no later supernode.
void forgetSlots(WorkArea& area, const Supernode& node);

// The whole supernode on one work area.
void invertSupernode(VectorTarget target, const CompressedColumns& factor, const ResultColumns& inverse, WorkArea& area,
                     std::int32_t s, std::int32_t e);

// The unit that ends at column e on one work area: first its columns' rows of
// P, from `rowsOf` into the result (which has the same column starts) unless
// `rowsOf` is null (the result holds them), then its entries of Z. Returns
// its first column.
std::int32_t invertUnit(const KernelPlan& plan, const CompressedColumns& factor, const CompressedColumns* rowsOf,
                        const ResultColumns& inverse, WorkArea& area, std::int32_t e);

// The rows of P's columns s..e, from `rowsOf` into the result.
void writeResultRows(const CompressedColumns& rowsOf, const ResultColumns& inverse, std::int32_t s, std::int32_t e);

}  // namespace kelmora::kernel
