#pragma once
// The lower triangle of a matrix A that should be symmetric, and how far it is
// from symmetric, in one pass over A given whole in compressed columns.

#include <cstdint>
#include <span>
#include <vector>

namespace kelmorapy {

struct SymmetricLower {
    double asymmetry = 0;  // the 1-norm of A − Aᵀ
    double scale = 0;      // the 1-norm of A
    std::vector<std::int64_t> colStarts, rows;
    std::vector<double> values;
};

// A is n×n with `colStarts` (n + 1) and `rows` of one index type; every
// column's rows ascend without repeats. Throws std::bad_alloc.
template <class Index>
SymmetricLower symmetricLower(std::int64_t n, std::span<const Index> colStarts, std::span<const Index> rows,
                              std::span<const double> values);

}  // namespace kelmorapy
