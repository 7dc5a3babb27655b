#include "closure/close_pattern.hpp"

#include <algorithm>

#include "closure/column_lists.hpp"
#include "closure/triangle_bitmap.hpp"
#include "pattern/checked_buffer.hpp"

namespace kelmora {
namespace {

struct Position {
    std::int32_t row;
    std::int32_t col;
};

Position positionOf(std::int64_t linearIndex, std::int32_t n) {
    const std::int64_t t = linearIndex - 1;
    return {static_cast<std::int32_t>(t % n), static_cast<std::int32_t>(t / n)};
}

// Sorts rows ascending; a list that arrived in order (a factor column nothing was
// added to) costs one pass.
void sortRows(std::vector<std::int32_t>& rows) {
    if (!std::is_sorted(rows.begin(), rows.end())) std::sort(rows.begin(), rows.end());
}

// The closed pattern, column by column, from lists that are sorted and distinct.
void writeClosed(const ColumnLists& lists, std::int64_t count, std::int32_t n,
                 std::vector<std::int64_t>& closed) {
    closed.assign(checkedCount<std::int64_t>(count), 0);
    std::size_t e = 0;
    for (std::int32_t c = 0; c < n; ++c)
        for (const std::int32_t r : lists.rows[c]) closed[e++] = std::int64_t{c} * n + r + 1;
}

// Calls add(row, col) for every pairing of row m with the factor's rows g ≠ k of
// column k: the position (max(m, g), min(m, g)).
//
// In a closed factor pattern the rows of column k below its first row p all stand
// in column p, so a row m > p needs only (m, p): column p pairs it with all of them
// in its turn, giving the same positions. This keeps the work for a requested
// position from growing with every column its fill passes through.
template <class Add>
void pairWithFactorColumn(const SparsePattern& factor, bool factorClosed, std::int32_t k, std::int32_t m,
                          Add&& add) {
    const auto rows = factor.colRows[k];
    if (factorClosed && rows.size() > 1 && m > rows[1]) {
        add(m, rows[1]);
        return;
    }
    for (const std::int32_t g : rows) {
        if (g == k) continue;
        if (g <= m)
            add(m, g);
        else
            add(g, m);
    }
}

// Calls add(row, col) for every requested position, in the order given.
template <class Add>
void addRequested(std::span<const std::int64_t> requested, std::int32_t n, Add&& add) {
    for (const std::int64_t v : requested) {
        const Position at = positionOf(v, n);
        add(at.row, at.col);
    }
}

// A working list may not grow past about twice its distinct rows: once it reaches
// its limit it is sorted and stripped of repeats in place.
constexpr std::size_t minimumCompactionLimit = 16;

void compactRows(std::vector<std::int32_t>& rows, std::size_t& limit) {
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    limit = std::max(minimumCompactionLimit, 2 * rows.size());
}

}  // namespace

bool isPatternClosed(const SparsePattern& factor) {
    const std::int32_t n = factor.numCols;
    // Children of each column in the tree of first rows below the diagonal.
    auto firstChild = makeBuffer<std::int32_t>(n, -1);
    auto nextSibling = makeBuffer<std::int32_t>(n, -1);
    for (std::int32_t k = n - 1; k >= 0; --k) {
        const auto rows = factor.colRows[k];
        if (rows.empty() || rows[0] != k) return false;  // not a factor's pattern: visit every pair
        if (rows.size() < 2) continue;
        const std::int32_t p = rows[1];
        nextSibling[k] = firstChild[p];
        firstChild[p] = k;
    }
    auto markedBy = makeBuffer<std::int32_t>(n, -1);
    for (std::int32_t p = 0; p < n; ++p) {
        if (firstChild[p] < 0) continue;
        for (const std::int32_t r : factor.colRows[p]) markedBy[r] = p;
        for (std::int32_t k = firstChild[p]; k >= 0; k = nextSibling[k])
            for (const std::int32_t r : factor.colRows[k].subspan(2))
                if (markedBy[r] != p) return false;
    }
    return true;
}

void closePatternBitmap(const SparsePattern& factor, std::span<const std::int64_t> requested,
                        std::vector<std::int64_t>& closed) {
    const std::int32_t n = factor.numCols;
    TriangleBitmap bitmap = makeTriangleBitmap(n);
    ColumnLists lists = copyColumnRows(factor);
    // The factor's entries of a column are marked when the column first receives
    // a position, so that a pattern that needs no fill never touches the bitmap's
    // pages: they stay unallocated zero pages.
    auto marked = makeBuffer<char>(n, 0);
    auto add = [&](std::int32_t r, std::int32_t c) {
        if (!marked[c]) {
            for (const std::int32_t row : factor.colRows[c]) testAndSet(bitmap, row, c);
            marked[c] = 1;
        }
        if (testAndSet(bitmap, r, c)) lists.rows[c].push_back(r);
    };
    addRequested(requested, factor.numRows, add);

    // Rows that the factor holds in column k pair onto the factor's own positions
    // when its pattern is closed; then only the rows appended after them need pairing.
    const bool factorClosed = isPatternClosed(factor);
    std::int64_t count = 0;
    for (std::int32_t k = 0; k < n; ++k) {
        std::vector<std::int32_t>& list = lists.rows[k];
        count += static_cast<std::int64_t>(list.size());
        // Every addition lands in a column after k, so list k is final here; the
        // order of the visits does not change the set that results.
        const std::size_t end = list.size();
        for (std::size_t j = factorClosed ? factor.colRows[k].size() : 0; j < end; ++j) {
            const std::int32_t m = list[j];
            if (m != k) pairWithFactorColumn(factor, factorClosed, k, m, add);
        }
        sortRows(list);
    }
    bitmap.words.reset();
    writeClosed(lists, count, n, closed);
}

void sortUniqueInto(std::vector<std::int32_t>& source, std::vector<std::int32_t>& target) {
    target.clear();
    sortRows(source);
    if (source.empty()) return;
    target.push_back(source.front());
    for (std::size_t j = 1; j < source.size(); ++j)
        if (source[j] != target.back()) target.push_back(source[j]);
}

void closePatternLists(const SparsePattern& factor, std::span<const std::int64_t> requested,
                       std::vector<std::int64_t>& closed) {
    const std::int32_t n = factor.numCols;
    ColumnLists working = copyColumnRows(factor);
    ColumnLists finals = makeColumnLists(n);
    auto limits = makeBuffer<std::size_t>(n);
    for (std::int32_t c = 0; c < n; ++c)
        limits[c] = std::max(minimumCompactionLimit, 2 * working.rows[c].size());

    auto add = [&](std::int32_t r, std::int32_t c) {
        std::vector<std::int32_t>& rows = working.rows[c];
        rows.push_back(r);
        if (rows.size() >= limits[c]) compactRows(rows, limits[c]);
    };
    addRequested(requested, factor.numRows, add);

    const bool factorClosed = isPatternClosed(factor);
    std::int64_t count = 0;
    for (std::int32_t k = 0; k < n; ++k) {
        sortUniqueInto(working.rows[k], finals.rows[k]);
        // Nothing reads a working list once its final list is filled.
        std::vector<std::int32_t>().swap(working.rows[k]);
        const std::vector<std::int32_t>& list = finals.rows[k];
        count += static_cast<std::int64_t>(list.size());
        const auto factorRows = factor.colRows[k];
        std::size_t f = 0;  // merge position in the factor's rows, both ascending
        for (const std::int32_t m : list) {
            if (m == k) continue;
            if (factorClosed) {
                while (f < factorRows.size() && factorRows[f] < m) ++f;
                if (f < factorRows.size() && factorRows[f] == m) continue;
            }
            pairWithFactorColumn(factor, factorClosed, k, m, add);
        }
    }
    writeClosed(finals, count, n, closed);
}

}  // namespace kelmora
