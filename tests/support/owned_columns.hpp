#pragma once
// An owned matrix in compressed columns, as tests and benchmarks build them.

#include <cstdint>
#include <vector>

namespace kelmora::testing {

// A symmetric matrix (lower triangle stored) or a lower factor in compressed columns.
struct OwnedColumns {
    std::int64_t n = 0;
    std::vector<std::int64_t> colStarts;
    std::vector<std::int64_t> rowIndices;
    std::vector<double> values;
    std::int64_t nnz() const { return colStarts.empty() ? 0 : colStarts.back(); }
    std::int64_t colCount(std::int64_t c) const { return colStarts[c + 1] - colStarts[c]; }
};

}  // namespace kelmora::testing
