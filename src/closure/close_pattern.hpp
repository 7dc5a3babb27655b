#pragma once
// The symbolic phase: grows the wanted pattern (the factor's entries and the
// requested positions) into the smallest lower-triangle pattern S on which the
// recursion can run: for every (m, k) in S with m ≠ k and every row g ≠ k of the
// factor's column k, (max(m, g), min(m, g)) is in S.
//
// Two strategies give the same result, bit for bit: the bitmap tests membership
// in constant time but takes n(n+1)/2 bits whatever the pattern; the column
// lists take memory that grows with the pattern only.
//
// Both take the factor's index (lower triangular, diagonal first and rows
// ascending in every column) and requested positions as linear indices in the
// lower triangle (repeats and positions already present are fine), and replace
// `closed` with the closed pattern as strictly ascending linear indices, column
// by column; its size is the closed count. Preconditions are not tested.
// Throws std::bad_alloc when memory runs out; everything allocated is released.

#include <cstdint>
#include <span>
#include <vector>

#include "pattern/sparse_pattern.hpp"

namespace kelmora {

void closePatternBitmap(const SparsePattern& factor, std::span<const std::int64_t> requested,
                        std::vector<std::int64_t>& closed);

void closePatternLists(const SparsePattern& factor, std::span<const std::int64_t> requested,
                       std::vector<std::int64_t>& closed);

// Empties `target` (keeping its storage), sorts `source` in place and appends its
// distinct values to `target`, ascending.
void sortUniqueInto(std::vector<std::int32_t>& source, std::vector<std::int32_t>& target);

// Whether the factor's pattern is already closed, in O(nnz): by induction from the
// last column, exactly when for every column k with first row p below the diagonal,
// the rows of column k other than k and p all stand in column p. A closed factor
// needs pairing only for the rows that it does not hold itself.
bool isPatternClosed(const SparsePattern& factor);

}  // namespace kelmora
