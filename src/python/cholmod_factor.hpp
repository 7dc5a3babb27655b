#pragma once
// CHOLMOD for the Python extension: a fill-reducing ordering and the lower
// Cholesky factor of A(p, p), with CHOLMOD's supernodal factorization.

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmorapy {

// A is not positive definite; the message names the column where it fails.
struct NotPositiveDefinite : std::domain_error {
    using std::domain_error::domain_error;
};

// The factor in compressed columns, with its rows in one of two widths (the
// other span is empty); `owner` releases the arrays when the last holder lets go.
struct Factor {
    std::int64_t n = 0;
    std::span<std::int64_t> colStarts, rows;
    std::span<std::int32_t> narrowRows;
    std::span<double> values;
    std::vector<std::int64_t> permutation;  // L·Lᵀ = A(p, p), 0-based
    std::shared_ptr<void> owner;
};

// `colStarts`, `rows` and `values` hold A's lower triangle in compressed
// columns. `ordering` is "amd", "metis" or "natural", unless `given` holds a
// permutation. Throws NotPositiveDefinite, std::bad_alloc, or
// std::runtime_error when CHOLMOD fails otherwise.
Factor choleskyFactor(std::int64_t n, std::span<const std::int64_t> colStarts, std::span<const std::int64_t> rows,
                      std::span<const double> values, const std::string& ordering, std::span<const std::int64_t> given);

// The fill-reducing ordering alone, of the symmetric pattern whose lower
// triangle is given.
std::vector<std::int64_t> fillReducingOrdering(std::int64_t n, std::span<const std::int64_t> colStarts,
                                               std::span<const std::int64_t> rows, const std::string& ordering);

}  // namespace kelmorapy
