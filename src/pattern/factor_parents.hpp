#pragma once
// L's elimination tree as its pattern gives it, read once for every pass that
// walks the tree: each read of a column's first row below the diagonal comes
// from a new place in L's rows, a cache miss per column, where this array is
// read in order.

#include <cstdint>

#include "control/host_memory.hpp"
#include "pattern/compressed_columns.hpp"

namespace kelmora {

// Per column of L, its first row below the diagonal (its parent in L's
// elimination tree), −1 where it stores none; for a factor whose columns
// store their diagonals first. A large factor is read on as many as
// `threads`. Throws std::bad_alloc.
OwnedArray<std::int32_t> factorParents(const CompressedColumns& factor, const HostMemory& memory, int threads = 1);

}  // namespace kelmora
