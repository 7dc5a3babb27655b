#pragma once
// The recursion evaluated entry by entry, exactly as its definition reads: for
// each position a binary search in its row and a merge over the row and column
// lists. Slow, but the oracle for the module's kernel: they must agree bit for bit.

#include "pattern/sparse_pattern.hpp"

namespace kelmora::testing {

void computeSelectedInverseByEntry(const SparsePattern& factor, SparsePattern& inverse);

}  // namespace kelmora::testing
