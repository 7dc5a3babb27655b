#pragma once
// One growable list of rows per column of an n×n matrix: list c holds rows r of
// positions (r, c), in arrival order until it is sorted. Growable because the
// closure learns each list's length only while filling it.

#include <cstdint>
#include <vector>

namespace kelmora {

struct ColumnLists {
    std::vector<std::vector<std::int32_t>> rows;
};

// n empty lists.
ColumnLists makeColumnLists(std::int32_t n);

}  // namespace kelmora
