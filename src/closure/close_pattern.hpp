#pragma once
// The symbolic phase: grows the wanted pattern (the factor's entries and the
// requested positions) into the smallest lower-triangle pattern S on which the
// recursion can run: for every (m, k) in S with m ≠ k and every row g ≠ k of the
// factor's column k, (max(m, g), min(m, g)) is in S.
//
// Two strategies give the same result: the bitmap tests membership in constant
// time but takes n(n+1)/2 bits whatever the pattern; the column lists take
// memory that grows with the pattern only.
//
// Both read the factor's pattern (lower triangular, diagonal first and rows
// ascending in every column; its values are not read) and requested positions
// in the lower triangle (repeats and positions already present are fine), and
// return the closed pattern in compressed columns, rows ascending, its arrays
// from `memory`. Preconditions are not tested. Throws std::bad_alloc when memory
// runs out, Interrupted when `poll`'s stop request says so, and
// PatternLimitReached as soon as the pattern is known to grow past
// `entryLimit` entries, after work in proportion to that limit; every working
// array is released by then, and before they return.

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "closure/triangle_bitmap.hpp"
#include "pattern/compressed_columns.hpp"
#include "control/interrupted.hpp"
#include "pattern/sparse_pattern.hpp"

namespace kelmora {

// A position (row, col) of the lower triangle, 0-based, row ≥ col.
struct Position {
    std::int32_t row;
    std::int32_t col;
};

// The closed pattern would hold more than the closure's entry limit: at least
// `entries` entries.
struct PatternLimitReached {
    std::int64_t entries;
};

inline constexpr std::int64_t noEntryLimit = std::numeric_limits<std::int64_t>::max();

// `bitmap` comes from makeTriangleBitmap for the factor's order with every bit
// clear; the closure leaves bits set in it.
SparsePattern closePatternBitmap(const CompressedColumns& factor, std::span<const Position> requested,
                                 TriangleBitmap& bitmap, const HostMemory& memory, StopPoll poll = {},
                                 std::int64_t entryLimit = noEntryLimit);

SparsePattern closePatternLists(const CompressedColumns& factor, std::span<const Position> requested,
                                const HostMemory& memory, StopPoll poll = {}, std::int64_t entryLimit = noEntryLimit);

// Empties `target` (keeping its storage), sorts `source` in place and appends its
// distinct values to `target`, ascending.
void sortUniqueInto(std::vector<std::int32_t>& source, std::vector<std::int32_t>& target);

// Whether the factor's pattern is already closed, in O(nnz): by induction from the
// last column, exactly when for every column k with first row p below the diagonal,
// the rows of column k other than k and p all stand in column p. A closed factor
// needs pairing only for the rows that it does not hold itself. On as many as
// `threads` for a large factor, the calling thread's part alone asking `poll`.
bool isPatternClosed(const CompressedColumns& factor, StopPoll poll = {}, int threads = 1);
// The same for a factor whose columns store their diagonals first, with its
// parents (pattern/factor_parents.hpp) given.
bool isPatternClosed(const CompressedColumns& factor, std::span<const std::int32_t> parents, StopPoll poll,
                     int threads);

}  // namespace kelmora
