#pragma once
// The recursion evaluated entry by entry, exactly as its definition reads: for
// each position a binary search in its row and a merge over the row and column
// lists. Slow, but the oracle for the module's kernel: they must agree bit for bit.

#include <vector>

#include "inverse/arithmetic.hpp"
#include "owned_columns.hpp"

namespace kelmora::testing {

// Overwrites every value of `inverse` (a closed pattern, rows ascending, the
// diagonal first in every column) with Z for the factor L, each term rounded
// as `arithmetic` says.
void computeSelectedInverseByEntry(const OwnedColumns& factor, OwnedColumns& inverse,
                                   Arithmetic arithmetic = Arithmetic::Exact);

// Z on `pattern` (closed, as above; its values are not read) for the factor L,
// the whole recursion in long double: a reference for the rounding errors of
// the double arithmetics, where long double is wider than double (x86-64).
std::vector<long double> selectedInverseInLongDouble(const OwnedColumns& factor, const OwnedColumns& pattern);

}  // namespace kelmora::testing
