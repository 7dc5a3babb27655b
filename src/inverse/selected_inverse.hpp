#pragma once
// Entries of Z = A⁻¹, A = L·Lᵀ, on a closed pattern P, from the factor L alone
// (the Takahashi recursion), computed in place and bit for bit reproducibly.

#include "pattern/sparse_pattern.hpp"

namespace kelmora {

// `factor` indexes L: every column stores its diagonal first and then its rows
// below the diagonal, ascending. `inverse` indexes P: lower triangular, every
// diagonal position present, and closed (for every (r, i) in P and every row g
// of L's column i, (max(r,g), min(r,g)) is in P). Every value of `inverse` is
// overwritten with the matching entry of Z; nothing else is written, nothing is
// allocated, and nothing is checked: the caller guarantees both requirements.
void computeSelectedInverse(const SparsePattern& factor, SparsePattern& inverse);

}  // namespace kelmora
