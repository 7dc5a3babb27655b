#pragma once
// One growable list of rows per column of an n×n matrix: list c holds the rows r
// of the positions (r, c) of a pattern, in arrival order until it is sorted.
// Growable because the closure learns each list's length only while filling it.

#include <cstdint>
#include <vector>

#include "pattern/sparse_pattern.hpp"

namespace kelmora {

struct ColumnLists {
    std::vector<std::vector<std::int32_t>> rows;
};

// n empty lists.
ColumnLists makeColumnLists(std::int32_t n);
// List c is a copy of the pattern's rows of column c.
ColumnLists copyColumnRows(const SparsePattern& pattern);

}  // namespace kelmora
