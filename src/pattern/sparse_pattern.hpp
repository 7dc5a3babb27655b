#pragma once
// A sparse pattern of an n×n matrix in compressed columns, owned: column c holds
// the rows rows[colStarts[c] .. colStarts[c+1]), ascending. Values are kept apart,
// in arrays of the same entry order. The closure writes the closed pattern in
// this form; the factor and the result are views of the host's arrays
// (pattern/compressed_columns.hpp).

#include <cstdint>
#include <span>

#include "pattern/compressed_columns.hpp"
#include "control/host_memory.hpp"

namespace kelmora {

struct SparsePattern {
    std::int32_t numCols = 0;
    OwnedArray<std::int64_t> colStarts;  // numCols + 1; the last is the entry count
    OwnedArray<std::int32_t> rows;

    std::int64_t numEntries() const { return numCols ? colStarts[static_cast<std::size_t>(numCols)] : 0; }
    // The pattern as the routines that read compressed columns take it, with
    // no values.
    CompressedColumns view() const {
        return CompressedColumns{numCols, colStarts, RowIndices(std::span<const std::int32_t>(rows)), {}};
    }
    std::span<const std::int32_t> colRows(std::int32_t c) const {
        return {rows.data() + colStarts[static_cast<std::size_t>(c)],
                rows.data() + colStarts[static_cast<std::size_t>(c) + 1]};
    }
};

// A pattern of order n with the given column starts (n + 1, from 0, never
// decreasing), its rows left for the caller to write. Throws std::bad_alloc.
SparsePattern buildSparsePattern(std::span<const std::int64_t> colStarts, const HostMemory& memory);

}  // namespace kelmora
