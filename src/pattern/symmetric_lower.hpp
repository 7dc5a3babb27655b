#pragma once
// How far a matrix A that should be symmetric is from it, and its lower
// triangle, from A given whole in compressed columns: what a host that takes
// A itself (rather than its factor) checks before it factors A.

#include <cstdint>
#include <span>
#include <vector>

namespace kelmora {

// The 1-norms (largest column sums of absolute values) of A − Aᵀ and of A; NaN
// where an entry of A is NaN.
struct SymmetryNorms {
    double asymmetry = 0;
    double scale = 0;
};

struct SymmetricLower {
    SymmetryNorms norms;
    std::vector<std::int64_t> colStarts, rows;
    std::vector<double> values;
};

// A is n×n with `colStarts` (n + 1) and `rows` of one index type; every
// column's rows ascend without repeats. Both throw std::bad_alloc.
template <class Index>
SymmetryNorms symmetryNorms(std::int64_t n, std::span<const Index> colStarts, std::span<const Index> rows,
                            std::span<const double> values);
template <class Index>
SymmetricLower symmetricLower(std::int64_t n, std::span<const Index> colStarts, std::span<const Index> rows,
                              std::span<const double> values);

}  // namespace kelmora
