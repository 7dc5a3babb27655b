#pragma once
// kelmoraSel's C++ entry point: selected entries of Z = A⁻¹ from the sparse lower
// Cholesky factor L of A = L·Lᵀ.
//
// The result holds the lower triangle of Z on the closed pattern: every stored
// position of L, every requested position, and every position that the Takahashi
// recursion needs to compute those. Z is symmetric, so Z(i, j) for i < j is the
// result's entry (j, i).

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>

#include "inverse/arithmetic.hpp"
#include "pattern/compressed_columns.hpp"
#include "control/host_memory.hpp"
#include "control/interrupted.hpp"

namespace kelmora {

// Creates the result for order n with room for exactly m stored entries and
// returns its writable arrays (colStarts n + 1, rowIndices m, values m). The
// caller owns what it creates; the driver fills every element of the three arrays.
using CreateResult = std::function<ResultColumns(std::int64_t n, std::int64_t m)>;

struct CallOptions {
    // How the closure is computed: absent or > 0 uses a triangle bitmap (fast,
    // n(n+1)/16 bytes whatever the pattern), and column lists when the bitmap
    // cannot be allocated; 0, negative or NaN uses column lists (memory that
    // grows with the pattern). The result is the same, bit for bit.
    std::optional<double> strategy;
    // Where the working arrays that are alive while createResult runs come from
    // (the closed pattern and the kernel's workspace); the C++ allocator unless
    // the host needs its own.
    HostMemory memory = systemMemory();
    // Where the caller counts from, in the pairs and in every message: 1 as
    // MATLAB does, or 0 as C++ and Python do.
    int indexBase = 1;
    // Threads of the call, the caller's among them, started and joined within
    // it: they compute the numbers, write the result's rows, and read a large
    // factor's rows for its checks. 1 runs on the caller's thread alone; 0 one per
    // CPU that the calling thread may run on (its affinity, as taskset sets
    // it); a larger count than those CPUs is cut to them; at most maxThreads.
    // The result is the same, bit for bit, for every count. A small problem
    // runs on the caller's thread alone.
    int threads = 1;
    // Asked on the caller's thread every few milliseconds of work, in every
    // phase (the closure, the result's pattern, the numbers); when it answers
    // true the call stops: it releases every working array and throws
    // Interrupted. A result that createResult made is then incomplete, for the
    // caller to discard; a call stopped before it never calls createResult.
    // Empty: never asked.
    std::function<bool()> stopRequested = {};
    // How each term of the recursion rounds (inverse/arithmetic.hpp): Exact,
    // the default, or Scaled, with one multiply and one rounding fewer per
    // term but other bits, somewhat faster on large supernodes. Either gives
    // the same bits on every thread count and machine.
    Arithmetic arithmetic = Arithmetic::Exact;
};

// factor          L, borrowed for the call and never changed: lower triangular,
//                 every column storing its diagonal first and its rows strictly
//                 ascending (what chol(A, 'lower') gives). A zero diagonal is
//                 accepted and yields IEEE infinities. Its values are read in
//                 place, never copied.
// requestedPairs  pairCount (row, column) pairs in column-major order, counted
//                 from options.indexBase (1 by default, as MATLAB counts): the
//                 rows first, then the columns. Each value is
//                 rounded to the nearest integer, halves upward.
//                 A pair above the diagonal is taken as its mirror below it.
//                 Repeats and positions already in L's pattern add nothing.
// options         the closure's strategy and the memory of the working arrays.
// createResult    called exactly once, as soon as the result's size is known and
//                 every working array is allocated; after it nothing can fail
//                 but an interruption the caller asks for. The driver then
//                 writes the result's column starts on the calling thread, and
//                 each column's rows and values on the thread that computes
//                 the column, none of them read before it writes them: arrays
//                 that nothing touched (new memory from the system, mxMalloc,
//                 NumPy's empty) have their pages first touched on the call's
//                 threads, which then share the page faults. On one thread,
//                 with requested pairs, the rows are written first, all at once.
//
// Throws, before any work or allocation, std::invalid_argument for a malformed
// factor or pairs, with a message naming what was wrong and where (columns,
// entries and pairs counted from options.indexBase); std::length_error when the factor or the
// closed pattern has 2³¹ or more entries; std::bad_alloc when memory runs out,
// before createResult is called. The closure counts the pattern's entries as it
// grows it and gives up as soon as they pass 2³¹ − 1, or the 20 bytes per entry
// that the process could still get (the available memory, within its
// address-space limit), after work in proportion to that count rather than to
// the whole request. Interrupted when options.stopRequested asks the
// call to stop (see there). An exception from createResult itself leaves
// the driver unchanged. Every working array is released before the driver
// returns or throws.
//
// Separate calls share nothing and may run at the same time on different threads.
void runSelectedInverse(const CompressedColumns& factor, std::span<const double> requestedPairs, std::int64_t pairCount,
                        const CallOptions& options, const CreateResult& createResult);

// The size of a call's work, from its symbolic phase alone: the closed
// pattern's entry count (the result's) and the multiply-subtract terms of the
// recursion on it, Σ over the columns i of |P(:, i)|·|S(i)|. The time of a call
// grows with the terms; the memory with the entries.
struct SelectedInverseCost {
    std::int64_t entries = 0;
    double terms = 0;
};

// The same arguments and refusals as runSelectedInverse, without the numeric
// work and without a result.
SelectedInverseCost selectedInverseCost(const CompressedColumns& factor, std::span<const double> requestedPairs,
                                        std::int64_t pairCount, const CallOptions& options);

// Everything a call does that depends on L's pattern, the pairs and the
// options alone, done once for many factors of one pattern (the factors of
// Q(θ) for many θ): the closed pattern, the supernodes, the threads' schedule,
// and the working arrays sized for them. It keeps a copy of L's pattern (its
// column starts and rows) to recognise a factor of another pattern. Moved,
// never copied; its working arrays come from the options' memory, and live as
// long as it does.
class SelectedInversePlan {
  public:
    SelectedInversePlan();
    SelectedInversePlan(SelectedInversePlan&&) noexcept;
    SelectedInversePlan& operator=(SelectedInversePlan&&) noexcept;
    ~SelectedInversePlan();

    // The factor's order, and the entries and terms of every call on the plan.
    std::int64_t order() const;
    SelectedInverseCost cost() const;
    // The threads that compute the numbers (after the options' count met
    // the CPUs and the size of the work).
    int threads() const;
    // P, the pattern of every result of a call on the plan (column starts and
    // rows, 0-based, no values), in the plan's own arrays for as long as the
    // plan lives: what a loop that takes L's values alone writes once. Empty
    // for a moved-from plan.
    CompressedColumns pattern() const;

    // The plan's arrays, known to the driver alone.
    struct State;

  private:
    explicit SelectedInversePlan(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;

    friend SelectedInversePlan planSelectedInverse(const CompressedColumns&, std::span<const double>, std::int64_t,
                                                   const CallOptions&);
    friend void runSelectedInverse(SelectedInversePlan&, const CompressedColumns&, const CreateResult&,
                                   const std::function<bool()>&);
    friend void runSelectedInverse(SelectedInversePlan&, std::span<const double>, std::span<double>,
                                   const std::function<bool()>&);
    friend void runSelectedInverse(const CompressedColumns&, std::span<const double>, std::int64_t, const CallOptions&,
                                   const CreateResult&);
};

// The plan of runSelectedInverse(factor, requestedPairs, pairCount, options, …)
// for every factor of this one's pattern; factor's values are not read. The
// same arguments and refusals as that call, before any allocation, and
// std::bad_alloc when the plan's arrays cannot be had. options.stopRequested is
// asked while the plan is made, and kept by none.
SelectedInversePlan planSelectedInverse(const CompressedColumns& factor, std::span<const double> requestedPairs,
                                        std::int64_t pairCount, const CallOptions& options);

// What runSelectedInverse(factor, the plan's pairs and options, createResult)
// does, bit for bit, with the plan's pattern work already done: createResult
// once, then the result's pattern and its values. `factor` must have the
// pattern the plan was made for (the same order, column starts and rows; its
// values are free); any other is refused with std::invalid_argument, before
// createResult. stopRequested is asked as CallOptions::stopRequested is.
// One call at a time on a plan (it holds the call's working arrays); separate
// plans share nothing and may be used at the same time on different threads.
void runSelectedInverse(SelectedInversePlan& plan, const CompressedColumns& factor, const CreateResult& createResult,
                        const std::function<bool()>& stopRequested = {});

// The values of runSelectedInverse(plan, L, …)'s result for a factor L of the
// plan's own pattern, given by its values alone: factorValues holds L's
// values (at least nnz(L), in the order of the factor the plan was made from),
// and `values` receives Z's entry at each position of plan.pattern(), in its
// order (exactly plan.cost().entries of them). The same bits as that call. No
// pattern is passed, so none is compared: of the caller's arrays, nothing is
// read but factorValues and nothing written but `values`. For a loop whose factors keep one
// pattern by construction (a factorization repeated on one symbolic analysis),
// its pattern written once. std::invalid_argument when an array's size is
// not as said. The first such call on a plan also gives it P's rows as the
// numbers read them, 8 bytes per entry of P for as long as the plan lives
// (std::bad_alloc when they cannot be had). stopRequested is asked as
// CallOptions::stopRequested is; a stopped call leaves `values` incomplete.
void runSelectedInverse(SelectedInversePlan& plan, std::span<const double> factorValues, std::span<double> values,
                        const std::function<bool()>& stopRequested = {});

// The cost of every call on the plan.
inline SelectedInverseCost selectedInverseCost(const SelectedInversePlan& plan) { return plan.cost(); }

// The largest thread count a call accepts.
inline constexpr int maxThreads = 1024;

// Whether a strategy value selects the triangle bitmap: absent, or greater than 0.
inline bool usesBitmap(std::optional<double> strategy) { return !strategy || *strategy > 0.0; }

// Bytes of the triangle bitmap that the bitmap strategy allocates for order n
// (1 ≤ n ≤ 2³¹ − 1), whatever the pattern.
std::int64_t bitmapStrategyBytes(std::int64_t n);

// The std::bad_alloc of a call whose memory ran out while the triangle bitmap
// held its bitmapStrategyBytes: the column lists (strategy 0) might have fit.
// A bitmap that cannot be had at all is no failure: the lists serve instead.
struct OutOfMemoryWithBitmap : std::bad_alloc {
    const char* what() const noexcept override { return "out of memory while the triangle bitmap was held"; }
};

}  // namespace kelmora
