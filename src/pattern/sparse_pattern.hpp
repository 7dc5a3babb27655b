#pragma once
// The index over one sparse pattern of an n×n matrix, given as an ascending list
// of 1-based column-major linear indices with a parallel array of values. It
// answers, without searching, each entry's row and column, and each column's and
// each row's entries. It borrows the two arrays it is built over and owns the rest.

#include <cstdint>
#include <span>
#include <vector>

#include "pattern/index_lists.hpp"

namespace kelmora {

struct SparsePattern {
    std::int32_t numCols = 0;
    std::int32_t numRows = 0;  // always numCols: one order is given to the build
    std::int64_t numEntries = 0;
    std::span<double> values;  // borrowed; the numeric kernel writes through it
    std::vector<std::int32_t> rowCounts;
    std::vector<std::int32_t> colCounts;
    std::vector<std::int32_t> entryCol;
    std::vector<std::int32_t> entryRow;
    std::span<const std::int64_t> linearIndices;  // borrowed
    std::vector<std::int64_t> colFirst;           // −1 for a column without entries
    IndexLists colRows;     // rows of each column's entries, in list order
    IndexLists rowCols;     // columns of each row's entries, in list order
    IndexLists colEntries;  // list positions of each column's entries
    IndexLists rowEntries;  // list positions of each row's entries
};

// Builds the index over `linearIndices` (ascending, no repeats, each in 1..n·n)
// and `values` (as many as there are indices). Neither array is copied: both must
// outlive the record. The preconditions are not tested. Throws std::bad_alloc
// when an array cannot be allocated, and leaves no record then.
SparsePattern buildSparsePattern(std::span<const std::int64_t> linearIndices,
                                 std::span<double> values, std::int32_t n);

// The same as buildSparsePattern(linearIndices, values, pattern.numCols) when
// linearIndices holds exactly the entries that `pattern` indexes, but by copying
// its index rather than building it again.
SparsePattern copySparsePattern(const SparsePattern& pattern, std::span<const std::int64_t> linearIndices,
                                std::span<double> values);

}  // namespace kelmora
