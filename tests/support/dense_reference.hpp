#pragma once
// Independent references for the tests: the listing of a factor's entries as
// linear indices, and the dense inverse of L·Lᵀ by triangular solves.

#include <cstdint>
#include <vector>

#include "cholmod_factor.hpp"

namespace kelmora::testing {

std::vector<std::int64_t> linearIndicesOf(const OwnedColumns& a);

// Z = (L·Lᵀ)⁻¹, column-major n×n, by solving L·Lᵀ·z = e_j for every j.
std::vector<double> denseInverseOfFactor(const OwnedColumns& lower);

}  // namespace kelmora::testing
