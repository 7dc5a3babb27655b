#include "closure/close_pattern.hpp"

#include <algorithm>
#include <memory>

#include "closure/column_lists.hpp"
#include "control/checked_buffer.hpp"
#include "control/parallel_parts.hpp"
#include "pattern/factor_parents.hpp"

namespace kelmora {
namespace {

std::int32_t rowAt(const RowIndices& rows, std::size_t k) { return static_cast<std::int32_t>(rows[k]); }

// Sorts rows ascending; a list that arrived in order costs one pass.
void sortRows(std::vector<std::int32_t>& rows) {
    if (!std::is_sorted(rows.begin(), rows.end())) std::sort(rows.begin(), rows.end());
}

// Calls add(row, col) for every pairing of row m with the factor's rows g ≠ k of
// column k: the position (max(m, g), min(m, g)).
//
// In a closed factor pattern the rows of column k below its first row p all stand
// in column p, so a row m > p needs only (m, p): column p pairs it with all of them
// in its turn, giving the same positions. This keeps the work for a requested
// position from growing with every column its fill passes through.
template <class Add>
void pairWithFactorColumn(const CompressedColumns& factor, bool factorClosed, std::int32_t k, std::int32_t m,
                          Add&& add) {
    const auto rows = factor.colRows(k);
    if (factorClosed && rows.size() > 1 && m > rows[1]) {
        add(m, rowAt(rows, 1));
        return;
    }
    for (std::size_t j = 0; j < rows.size(); ++j) {
        const std::int32_t g = rowAt(rows, j);
        if (g == k) continue;
        if (g <= m)
            add(m, g);
        else
            add(g, m);
    }
}

// Pairs every row m ≠ k of column k that can add a position: in a closed factor
// the rows the factor's column lacks (`added`), otherwise all of them.
template <class Add>
void pairColumn(const CompressedColumns& factor, bool factorClosed, std::int32_t k,
                const std::vector<std::int32_t>& added, Add&& add) {
    if (!factorClosed)
        for (const std::int64_t m : factor.colRows(k))
            if (m != k) pairWithFactorColumn(factor, false, k, static_cast<std::int32_t>(m), add);
    // Every addition lands in a column after k, so `added` holds still while it
    // is walked.
    for (const std::int32_t m : added)
        if (m != k) pairWithFactorColumn(factor, factorClosed, k, m, add);
}

// The requested positions, asking `poll` between stretches of them: the
// question stays off the additions themselves, the closure's innermost work.
template <class Add>
void addRequested(std::span<const Position> requested, Add&& add, StopPoll& poll) {
    constexpr std::size_t stretch = 4096;
    for (std::size_t k = 0; k < requested.size(); k += stretch) {
        const std::size_t end = std::min(requested.size(), k + stretch);
        for (std::size_t j = k; j < end; ++j) add(requested[j].row, requested[j].col);
        poll.charge(static_cast<double>(end - k));
    }
}

// pairColumn, then its work charged to `poll`: at most one pairing with each
// of the column's factor rows for each row the column holds.
template <class Add>
void pairColumnAsking(const CompressedColumns& factor, bool factorClosed, std::int32_t k,
                      const std::vector<std::int32_t>& added, Add&& add, StopPoll& poll) {
    pairColumn(factor, factorClosed, k, added, add);
    const auto rows = static_cast<double>(factor.colCount(k));
    poll.charge((static_cast<double>(added.size()) + rows) * rows);
}

// The closed pattern: in every column the factor's rows merged with the rows
// added to it (sorted, distinct and absent from the factor's column). Each list
// is released as soon as its column is written.
SparsePattern writeClosed(const CompressedColumns& factor, ColumnLists& added, const HostMemory& memory,
                          StopPoll& poll) {
    const auto n = static_cast<std::int32_t>(factor.n);
    std::vector<std::int64_t> starts = makeBuffer<std::int64_t>(std::int64_t{n} + 1);
    for (std::int32_t c = 0; c < n; ++c)
        starts[c + 1] = starts[c] + factor.colCount(c) + static_cast<std::int64_t>(added.rows[c].size());
    SparsePattern closed = buildSparsePattern(starts, memory);
    std::int32_t* out = closed.rows.data();
    for (std::int32_t c = 0; c < n; ++c) {
        std::vector<std::int32_t>& more = added.rows[c];
        out = factor.colRows(c).visit([&](auto rows) {
            return std::merge(rows.begin(), rows.end(), more.begin(), more.end(), out,
                              [](auto a, auto b) { return a < b; });
        });
        poll.charge(static_cast<double>(factor.colCount(c)) + static_cast<double>(more.size()));
        std::vector<std::int32_t>().swap(more);
    }
    return closed;
}

// A working list may not grow past about twice its distinct rows: once it reaches
// its limit it is sorted and stripped of repeats in place.
constexpr std::size_t minimumCompactionLimit = 16;

void compactRows(std::vector<std::int32_t>& rows, std::size_t& limit) {
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    limit = std::max(minimumCompactionLimit, 2 * rows.size());
}

// Removes from the ascending `rows` those that the ascending `factorRows` hold.
void removeFactorRows(std::vector<std::int32_t>& rows, const RowIndices& factorRows) {
    std::size_t f = 0;
    std::size_t kept = 0;
    for (const std::int32_t r : rows) {
        while (f < factorRows.size() && factorRows[f] < r) ++f;
        if (f < factorRows.size() && factorRows[f] == r) continue;
        rows[kept++] = r;
    }
    rows.resize(kept);
}

}  // namespace

namespace {

// Whether the columns p in first..last−1 hold every row of their children
// (but the children's own and their parent's), with `markedBy` (n, free to
// overwrite) marking the rows of each p in turn.
bool childrenNestIn(const CompressedColumns& factor, std::span<const std::int32_t> firstChild,
                    std::span<const std::int32_t> nextSibling, std::int32_t first, std::int32_t last,
                    std::int32_t* markedBy, StopPoll* poll) {
    std::fill(markedBy, markedBy + factor.n, -1);
    for (std::int32_t p = first; p < last; ++p) {
        if (firstChild[p] < 0) continue;
        for (const std::int64_t r : factor.colRows(p)) markedBy[r] = p;
        if (poll) poll->charge(static_cast<double>(factor.colCount(p)));
        for (std::int32_t k = firstChild[p]; k >= 0; k = nextSibling[k]) {
            for (const std::int64_t r : factor.colRows(k).subspan(2))
                if (markedBy[r] != p) return false;
            if (poll) poll->charge(static_cast<double>(factor.colCount(k)));
        }
    }
    return true;
}

}  // namespace

bool isPatternClosed(const CompressedColumns& factor, StopPoll poll, int threads) {
    for (std::int64_t k = 0; k < factor.n; ++k) {
        const auto rows = factor.colRows(k);
        if (rows.empty() || rows[0] != k) return false;  // not a factor's pattern: visit every pair
    }
    poll.charge(static_cast<double>(factor.n));
    return isPatternClosed(factor, factorParents(factor, systemMemory(), threads), poll, threads);
}

bool isPatternClosed(const CompressedColumns& factor, std::span<const std::int32_t> parents, StopPoll poll,
                     int threads) {
    const auto n = static_cast<std::int32_t>(factor.n);
    // Children of each column in the tree of first rows below the diagonal.
    auto firstChild = makeBuffer<std::int32_t>(n, -1);
    auto nextSibling = makeBuffer<std::int32_t>(n, -1);
    for (std::int32_t k = n - 1; k >= 0; --k) {
        const std::int32_t p = parents[static_cast<std::size_t>(k)];
        if (p < 0) continue;
        nextSibling[k] = firstChild[p];
        firstChild[p] = k;
    }
    poll.charge(static_cast<double>(n));
    // The columns p in parts of about equal entries, each part with its own
    // marks; only the caller's part asks whether to stop.
    const int parts = partsFor(threads, factor.colStarts[factor.n]);
    // Left untouched here: each part fills its own, on its own thread.
    const auto marks =
        std::make_unique_for_overwrite<std::int32_t[]>(checkedCount<std::int32_t>(checkedMulAdd(parts, n)));
    auto nested = makeBuffer<std::uint8_t>(parts);
    runParts(parts, [&](int k) {
        const auto first = static_cast<std::int32_t>(partStart(factor.colStarts, parts, k));
        const auto last = static_cast<std::int32_t>(partStart(factor.colStarts, parts, k + 1));
        nested[static_cast<std::size_t>(k)] =
            childrenNestIn(factor, firstChild, nextSibling, first, last, marks.get() + static_cast<std::size_t>(k) * n,
                           k == 0 ? &poll : nullptr);
    });
    return std::all_of(nested.begin(), nested.end(), [](std::uint8_t v) { return v != 0; });
}

SparsePattern closePatternBitmap(const CompressedColumns& factor, std::span<const Position> requested,
                                 TriangleBitmap& bitmap, const HostMemory& memory, StopPoll poll,
                                 std::int64_t entryLimit) {
    const auto n = static_cast<std::int32_t>(factor.n);
    ColumnLists added = makeColumnLists(n);
    // Every position the bitmap did not hold is a new entry of the pattern.
    std::int64_t entries = factor.colStarts[factor.n];
    // The factor's entries of a column are marked when the column first receives
    // a position, so that pages of columns nothing is added to stay untouched.
    auto marked = makeBuffer<char>(n, 0);
    auto add = [&](std::int32_t r, std::int32_t c) {
        if (!marked[c]) {
            for (const std::int64_t row : factor.colRows(c)) testAndSet(bitmap, static_cast<std::int32_t>(row), c);
            marked[c] = 1;
        }
        if (testAndSet(bitmap, r, c)) {
            added.rows[c].push_back(r);
            if (++entries > entryLimit) throw PatternLimitReached{entries};
        }
    };
    addRequested(requested, add, poll);

    const bool factorClosed = isPatternClosed(factor, poll);
    // Every addition lands in a column after k, so list k is final once reached;
    // the order of the visits does not change the set that results.
    for (std::int32_t k = 0; k < n; ++k) {
        pairColumnAsking(factor, factorClosed, k, added.rows[k], add, poll);
        sortRows(added.rows[k]);
    }
    return writeClosed(factor, added, memory, poll);
}

void sortUniqueInto(std::vector<std::int32_t>& source, std::vector<std::int32_t>& target) {
    target.clear();
    sortRows(source);
    if (source.empty()) return;
    target.push_back(source.front());
    for (std::size_t j = 1; j < source.size(); ++j)
        if (source[j] != target.back()) target.push_back(source[j]);
}

SparsePattern closePatternLists(const CompressedColumns& factor, std::span<const Position> requested,
                                const HostMemory& memory, StopPoll poll, std::int64_t entryLimit) {
    const auto n = static_cast<std::int32_t>(factor.n);
    ColumnLists working = makeColumnLists(n);
    ColumnLists added = makeColumnLists(n);
    auto limits = makeBuffer<std::size_t>(n, minimumCompactionLimit);
    // Entries known so far, never more than the pattern will hold: the
    // factor's and the final lists' (`done`), and for each working list the
    // distinct rows it held when it was last compacted, less the rows of the
    // factor's column that may be among them (`counted`, per list).
    std::int64_t done = factor.colStarts[factor.n], held = 0;
    auto counted = makeBuffer<std::int32_t>(n, 0);
    const auto checkLimit = [&] {
        if (done + held > entryLimit) throw PatternLimitReached{done + held};
    };
    auto add = [&](std::int32_t r, std::int32_t c) {
        std::vector<std::int32_t>& rows = working.rows[c];
        rows.push_back(r);
        if (rows.size() >= limits[c]) {
            compactRows(rows, limits[c]);
            const auto beyond = std::max<std::int64_t>(0, static_cast<std::int64_t>(rows.size()) - factor.colCount(c));
            held += beyond - counted[c];
            counted[c] = static_cast<std::int32_t>(beyond);
            checkLimit();
        }
    };
    addRequested(requested, add, poll);

    const bool factorClosed = isPatternClosed(factor, poll);
    for (std::int32_t k = 0; k < n; ++k) {
        sortUniqueInto(working.rows[k], added.rows[k]);
        held -= counted[k];
        // Nothing reads a working list once its final list is filled.
        std::vector<std::int32_t>().swap(working.rows[k]);
        removeFactorRows(added.rows[k], factor.colRows(k));
        done += static_cast<std::int64_t>(added.rows[k].size());
        checkLimit();
        pairColumnAsking(factor, factorClosed, k, added.rows[k], add, poll);
    }
    return writeClosed(factor, added, memory, poll);
}

}  // namespace kelmora
