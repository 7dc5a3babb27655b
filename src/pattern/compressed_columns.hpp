#pragma once
// Views of n×n real sparse matrices in compressed-column form over arrays owned
// elsewhere (by the host for the factor and the result).

#include <cstdint>
#include <span>

namespace kelmora {

// Read-only: column c's stored entries are rowIndices[colStarts[c] .. colStarts[c+1])
// with their values at the same positions; rows are 0-based.
struct CompressedColumns {
    std::int64_t n = 0;
    std::span<const std::int64_t> colStarts;   // n + 1 values, colStarts[n] = nnz
    std::span<const std::int64_t> rowIndices;  // at least nnz values
    std::span<const double> values;            // at least nnz values

    std::int64_t colCount(std::int64_t c) const { return colStarts[c + 1] - colStarts[c]; }
    std::span<const std::int64_t> colRows(std::int64_t c) const {
        return rowIndices.subspan(static_cast<std::size_t>(colStarts[c]), static_cast<std::size_t>(colCount(c)));
    }
};

// The writable arrays of a result that has room for exactly m stored entries.
struct ResultColumns {
    std::span<std::int64_t> colStarts;   // n + 1 values
    std::span<std::int64_t> rowIndices;  // m values
    std::span<double> values;            // m values

    std::int64_t colCount(std::int64_t c) const { return colStarts[c + 1] - colStarts[c]; }
    std::span<const std::int64_t> colRows(std::int64_t c) const {
        return {rowIndices.data() + colStarts[c], static_cast<std::size_t>(colCount(c))};
    }
};

}  // namespace kelmora
