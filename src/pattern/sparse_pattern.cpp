/*
 * Copies the column starts into an array from the given memory and sizes the rows by the last
 * start, so colStarts must hold at least one element.
 */
#include "pattern/sparse_pattern.hpp"

#include <algorithm>

namespace kelmora {

SparsePattern buildSparsePattern(std::span<const std::int64_t> colStarts, const HostMemory& memory) {
    SparsePattern p;
    p.numCols = static_cast<std::int32_t>(colStarts.size() - 1);
    p.colStarts = allocateArray<std::int64_t>(static_cast<std::int64_t>(colStarts.size()), memory);
    std::copy(colStarts.begin(), colStarts.end(), p.colStarts.begin());
    p.rows = allocateArray<std::int32_t>(colStarts.back(), memory);
    return p;
}

}  // namespace kelmora
