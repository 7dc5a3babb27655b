/*
 * Checks the arguments of a call and carries out its first steps, with a helper that copies a
 * finished pattern's rows into the result. The validators throw through one refusal helper, and
 * later steps lean on them: pair conversion unwraps indices unchecked, and the column scan reads
 * rows that the size checks have covered. Messages count from the caller's base, while the indices
 * inside are 0-based. Rounding and range rules live in one function, so that checking a pair and
 * converting it cannot disagree.
 */
#include "driver/call_steps.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <sched.h>
#endif

#include "driver/run_selected_inverse.hpp"

#include "control/checked_buffer.hpp"
#include "control/parallel_parts.hpp"

namespace kelmora {
namespace {

// The largest 32-bit signed integer, so that every 0-based row and column, at most n − 1, fits the
// int32 fields of Position.
constexpr std::int64_t maxOrder = 2'147'483'647;

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

// The int64 and double overloads make a plain int ambiguous, hence the explicit std::int64_t
// conversions at the callers.
std::string str(std::int64_t v) { return std::to_string(v); }

// The shortest text that reads back as x: 10, 0.4, nan, -inf.
std::string str(double x) {
    // 32 characters hold the longest shortest form of a double, which takes 24, so the error code
    // needs no look.
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, x).ptr;
    return std::string(text, end);
}

// x rounded to the nearest integer, halves upward. Not floor(x + 0.5): the sum
// itself rounds, and 0.49999999999999994 + 0.5 gives 1. x − floor(x) is exact
// for every x ≥ 0, so the comparison decides as the rule says.
double roundHalfUp(double x) {
    const double below = std::floor(x);
    return x - below >= 0.5 ? below + 1.0 : below;
}

// x rounded, less base, as a 0-based index, when x is finite and that lies in 0..n−1.
std::optional<std::int64_t> roundedIndex(double x, std::int64_t n, int base) {
    // With base 1 and n = 5, 0.5 rounds to 1 and gives index 0, 5.4 gives 4, and 5.5 rounds to 6
    // and is refused. The range is compared as doubles, before the cast, because casting a double
    // that int64 cannot hold is undefined.
    if (!std::isfinite(x)) return std::nullopt;
    const double v = roundHalfUp(x) - base;
    if (v < 0.0 || v >= static_cast<double>(n)) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

}  // namespace

void refuseThreadCount(const std::string& count) {
    refuse("The thread count is " + count + "; expected 0 (one thread per hardware thread) or a count from 1 to " +
           str(std::int64_t{maxThreads}) + ".");
}

void validateThreads(int threads) {
    if (threads < 0 || threads > maxThreads) refuseThreadCount(str(std::int64_t{threads}));
}

void validateArithmetic(Arithmetic arithmetic) {
    if (arithmetic != Arithmetic::Exact && arithmetic != Arithmetic::Scaled)
        refuse("The arithmetic is " + str(static_cast<std::int64_t>(arithmetic)) +
               "; expected Arithmetic::Exact or Arithmetic::Scaled.");
}

int availableCpus() {
#if defined(__linux__)
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
#endif
    // hardware_concurrency may return 0 when the count is unknown; the callers need at least one.
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

int resolveThreads(int threads) {
    // More threads than CPUs only take turns on them, each with its own blocks.
    const int cpus = availableCpus();
    // A negative count passes through unchanged, and partsFor then takes it as one thread.
    return threads == 0 ? cpus : std::min(threads, cpus);
}

namespace {

// What is wrong with one column of the factor, where.
struct ColumnFault {
    enum Kind { None, Empty, DiagonalNotFirst, RowOutside, RowsNotAscending } kind = None;
    // Counted over the whole factor, not within the column. For Empty it is only the column's
    // start, where the column has no row to read.
    std::int64_t entry = 0;  // the entry at fault
};

// Needs column starts and array lengths that validateFactor has already checked. A diagonal first
// and strictly ascending rows after it also prove that the column lies in the lower triangle and
// repeats no row.
ColumnFault findColumnFault(const CompressedColumns& f, std::int64_t c) {
    const std::int64_t begin = f.colStarts[c];
    const std::int64_t end = f.colStarts[c + 1];
    if (begin == end) return {ColumnFault::Empty, begin};
    if (f.rowIndices[begin] != c) return {ColumnFault::DiagonalNotFirst, begin};
    for (std::int64_t p = begin + 1; p < end; ++p) {
        const std::int64_t r = f.rowIndices[p];
        if (r < 0 || r >= f.n) return {ColumnFault::RowOutside, p};
        if (r <= f.rowIndices[p - 1]) return {ColumnFault::RowsNotAscending, p};
    }
    return {};
}

[[noreturn]] void refuseColumn(const CompressedColumns& f, std::int64_t c, ColumnFault fault, int base) {
    const auto at = [base](std::int64_t k) { return str(k + base); };
    if (fault.kind == ColumnFault::Empty)
        refuse("Column " + at(c) +
               " of the factor stores no entry; every column must store "
               "its nonzero diagonal first.");
    // Read only after the Empty case has left: an empty last column starts at the end of the
    // entries, where there may be no row.
    const std::int64_t r = f.rowIndices[fault.entry];
    switch (fault.kind) {
        case ColumnFault::DiagonalNotFirst:
            refuse("Column " + at(c) + " of the factor does not store its diagonal first (row " + at(r) +
                   " comes first); expected a lower triangular factor "
                   "with the diagonal first and rows ascending in every column.");
        case ColumnFault::RowOutside:
            refuse("Column " + at(c) + " of the factor stores row " + at(r) + ", outside " + at(0) + ".." +
                   at(f.n - 1) + ".");
        default:
            // The entry is given by its place in the column: with the column starting at 10, a
            // fault at 12 and base 1, the message says entry 3.
            refuse("The rows of column " + at(c) + " of the factor are not strictly ascending (entry " +
                   at(fault.entry - f.colStarts[c]) + " of the column, row " + at(r) + ").");
    }
}

}  // namespace

void validateFactor(const CompressedColumns& f, int base, int threads) {
    // A position, an entry or a column as the caller counts them.
    const auto at = [base](std::int64_t k) { return str(k + base); };
    if (f.n < 1 || f.n > maxOrder)
        refuse("The factor's order is " + str(f.n) + "; expected an order from 1 to " + str(maxOrder) + ".");
    if (static_cast<std::int64_t>(f.colStarts.size()) != f.n + 1)
        refuse("The factor has " + str(static_cast<std::int64_t>(f.colStarts.size())) +
               " column starts; expected n + 1 = " + str(f.n + 1) + ".");
    if (f.colStarts[0] != 0) refuse("The factor's first column start is " + str(f.colStarts[0]) + "; expected 0.");
    // Starts that begin at 0 and never decrease all lie in 0..nnz, so the one length check below
    // covers every column. partStart's binary search needs this order too.
    for (std::int64_t c = 0; c < f.n; ++c)
        if (f.colStarts[c + 1] < f.colStarts[c])
            refuse("The factor's column starts decrease: column " + at(c) + " would end before it begins.");
    const std::int64_t nnz = f.colStarts[f.n];
    if (static_cast<std::int64_t>(f.rowIndices.size()) < nnz || static_cast<std::int64_t>(f.values.size()) < nnz)
        refuse("The factor's row or value array is shorter than its " + str(nnz) + " stored entries.");
    if (nnz > maxPatternEntries)
        throw std::length_error("The factor stores " + str(nnz) + " entries; at most " + str(maxPatternEntries) +
                                " are supported.");
    // The columns in parts, each finding its first faulty column; the first
    // of all is the one refused, as a pass in order would find it.
    const int parts = partsFor(threads, nnz);
    // n stands for no fault in that part, so the minimum is below n exactly when some column is
    // faulty.
    std::vector<std::int64_t> firstFaulty(static_cast<std::size_t>(parts), f.n);
    runParts(parts, [&](int k) {
        const std::int64_t end = partStart(f.colStarts, parts, k + 1);
        for (std::int64_t c = partStart(f.colStarts, parts, k); c < end; ++c)
            if (findColumnFault(f, c).kind != ColumnFault::None) {
                // Only the column number is kept. The fault is found again and its message built
                // on the calling thread, since work on the other threads must not throw.
                firstFaulty[static_cast<std::size_t>(k)] = c;
                return;
            }
    });
    const std::int64_t c = *std::min_element(firstFaulty.begin(), firstFaulty.end());
    if (c < f.n) refuseColumn(f, c, findColumnFault(f, c), base);
}

// Rows fill the first k values and columns the next k: with k = 3, pair 1 is pairs[1] and
// pairs[4]. Comparing k with half the size avoids overflow in 2k; surplus values are ignored.
void validatePairs(std::span<const double> pairs, std::int64_t k, std::int64_t n, int base) {
    if (k < 0 || static_cast<std::uint64_t>(k) > pairs.size() / 2)
        refuse("The pair array holds " + str(static_cast<std::int64_t>(pairs.size())) + " values; " + str(k) +
               " pairs need twice as many.");
    for (std::int64_t i = 0; i < k; ++i)
        for (const std::int64_t at : {i, k + i})
            if (!roundedIndex(pairs[at], n, base))
                refuse("Requested pair " + str(i + base) + " has " + (at == i ? "row " : "column ") + str(pairs[at]) +
                       "; expected a finite value that rounds to " + str(std::int64_t{base}) + ".." +
                       str(n - 1 + base) + ".");
}

// Requires pairs that passed validatePairs with the same k, n and base, as the optionals are
// unwrapped unchecked. With base 1, the pair (2, 4.5) becomes row 1, column 4, and is mirrored to
// (4, 1). Duplicates stay.
std::vector<Position> convertRequestedPairs(std::span<const double> pairs, std::int64_t k, std::int64_t n, int base) {
    auto requested = makeBuffer<Position>(k);
    for (std::int64_t i = 0; i < k; ++i) {
        std::int64_t row = *roundedIndex(pairs[i], n, base);
        std::int64_t col = *roundedIndex(pairs[k + i], n, base);
        if (row < col) std::swap(row, col);  // Z is symmetric; the result holds the lower triangle
        requested[i] = Position{static_cast<std::int32_t>(row), static_cast<std::int32_t>(col)};
    }
    return requested;
}

std::int64_t closureEntryLimit() {
    // An int64 row and a double value in the result, and an int32 row in the pattern: 8 + 8 + 4.
    // With 10 GB obtainable, the limit is 500 million entries.
    constexpr std::int64_t bytesPerEntry = 20;
    return std::min(maxPatternEntries, obtainableBytes() / bytesPerEntry);
}

SparsePattern closeWantedPattern(const CompressedColumns& factor, std::span<const Position> requested,
                                 std::optional<double> strategy, const HostMemory& memory, StopPoll poll,
                                 std::int64_t entryLimit) {
    if (usesBitmap(strategy)) {
        std::optional<TriangleBitmap> bitmap;
        try {
            bitmap = makeTriangleBitmap(static_cast<std::int32_t>(factor.n));
        } catch (const std::bad_alloc&) {
            // Too large for this machine: the column lists give the same pattern.
        }
        if (bitmap) {
            // Kept apart from the allocation above: a refused bitmap falls back to the lists, but
            // running out of memory once it exists is reported as its own error.
            try {
                return closePatternBitmap(factor, requested, *bitmap, memory, poll, entryLimit);
            } catch (const std::bad_alloc&) {
                throw OutOfMemoryWithBitmap();
            }
        }
    }
    return closePatternLists(factor, requested, memory, poll, entryLimit);
}

void writeResultRows(const SparsePattern& pattern, const ResultColumns& result, StopPoll poll) {
    constexpr std::size_t stretch = std::size_t{1} << 20;
    const std::span<const std::int32_t> from(pattern.rows.data(), pattern.rows.size());
    for (std::size_t k = 0; k < from.size(); k += stretch) {
        const std::size_t end = std::min(from.size(), k + stretch);
        std::copy(from.begin() + static_cast<std::ptrdiff_t>(k), from.begin() + static_cast<std::ptrdiff_t>(end),
                  result.rowIndices.begin() + static_cast<std::ptrdiff_t>(k));
        // A full stretch exceeds the default interval of 2^18, so each one asks; a shorter last
        // stretch may not. A stop throws Interrupted and leaves the rows partly written.
        poll.charge(static_cast<double>(end - k));
    }
}

}  // namespace kelmora
