#include "pattern/sparse_pattern.hpp"

#include <cassert>

#include "pattern/checked_buffer.hpp"

namespace kelmora {
namespace {

// Offsets of lists whose lengths are `counts`, with room for all their items.
IndexLists makeIndexLists(const std::vector<std::int32_t>& counts, std::int64_t total) {
    IndexLists lists;
    lists.offsets = makeBuffer<std::int64_t>(static_cast<std::int64_t>(counts.size()) + 1);
    for (std::size_t k = 0; k < counts.size(); ++k)
        lists.offsets[k + 1] = lists.offsets[k] + counts[k];
    lists.items = makeBuffer<std::int32_t>(total);
    return lists;
}

}  // namespace

SparsePattern buildSparsePattern(std::span<const std::int64_t> linearIndices,
                                 std::span<double> values, std::int32_t n) {
    assert(values.size() == linearIndices.size());
    SparsePattern p;
    p.numRows = n;
    p.numCols = n;
    p.numEntries = static_cast<std::int64_t>(linearIndices.size());
    p.values = values;
    p.linearIndices = linearIndices;

    p.colCounts = makeBuffer<std::int32_t>(n, 0);
    p.colFirst = makeBuffer<std::int64_t>(n, -1);
    p.rowCounts = makeBuffer<std::int32_t>(n, 0);
    p.entryCol = makeBuffer<std::int32_t>(p.numEntries);
    p.entryRow = makeBuffer<std::int32_t>(p.numEntries);

    std::int32_t largestCol = -1;
    // An ascending list stays in one column for many entries: divide only when
    // an index leaves the column of the one before it.
    std::int64_t colBegin = 0;
    std::int64_t colEnd = 0;
    std::int32_t c = 0;
    for (std::int64_t k = 0; k < p.numEntries; ++k) {
        const std::int64_t v = linearIndices[k] - 1;
        if (v < colBegin || v >= colEnd) {
            c = static_cast<std::int32_t>(v / p.numRows);
            colBegin = std::int64_t{c} * p.numRows;
            colEnd = colBegin + p.numRows;
        }
        const auto r = static_cast<std::int32_t>(v - colBegin);
        p.entryCol[k] = c;
        p.entryRow[k] = r;
        ++p.colCounts[c];
        ++p.rowCounts[r];
        if (c > largestCol) {
            p.colFirst[c] = k;
            largestCol = c;
        }
    }

    p.colRows = makeIndexLists(p.colCounts, p.numEntries);
    p.colEntries = makeIndexLists(p.colCounts, p.numEntries);
    p.rowCols = makeIndexLists(p.rowCounts, p.numEntries);
    p.rowEntries = makeIndexLists(p.rowCounts, p.numEntries);

    // The offsets serve as fill counters: each list is filled in list order.
    auto colFill = makeBuffer<std::int64_t>(n);
    auto rowFill = makeBuffer<std::int64_t>(n);
    for (std::int32_t k = 0; k < n; ++k) {
        colFill[k] = p.colRows.offsets[k];
        rowFill[k] = p.rowCols.offsets[k];
    }
    for (std::int64_t k = 0; k < p.numEntries; ++k) {
        const std::int32_t c = p.entryCol[k];
        const std::int32_t r = p.entryRow[k];
        const std::int64_t cs = colFill[c]++;
        p.colRows.items[cs] = r;
        p.colEntries.items[cs] = static_cast<std::int32_t>(k);
        const std::int64_t rs = rowFill[r]++;
        p.rowCols.items[rs] = c;
        p.rowEntries.items[rs] = static_cast<std::int32_t>(k);
    }
    return p;
}

SparsePattern copySparsePattern(const SparsePattern& pattern, std::span<const std::int64_t> linearIndices,
                                std::span<double> values) {
    assert(linearIndices.size() == values.size() &&
           static_cast<std::int64_t>(linearIndices.size()) == pattern.numEntries);
    SparsePattern copy = pattern;
    copy.linearIndices = linearIndices;
    copy.values = values;
    return copy;
}

}  // namespace kelmora
