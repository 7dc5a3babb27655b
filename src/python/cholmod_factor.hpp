#pragma once
// CHOLMOD for the Python extension: a fill-reducing ordering and the lower
// Cholesky factor of A(p, p), with CHOLMOD's supernodal factorization, kept
// with its analysis for further matrices of A's pattern.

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

// A's analysis kept for further factors of A's pattern, and the factor of the
// last matrix factored: L·Lᵀ = A(p, p). L holds the positions of the exact
// Cholesky factor of A(p, p)'s pattern, whatever the values (a value that
// cancels to zero stays, and CHOLMOD's relaxed supernodes add none), so every
// factor of one pattern has one pattern: the pattern of a plan.
class AnalysedCholesky {
  public:
    // `colStarts`, `rows` and `values` hold A's lower triangle in compressed
    // columns. `ordering` is "amd", "metis" or "natural", unless `given` holds
    // a permutation. Analyses and factors A; throws NotPositiveDefinite,
    // std::bad_alloc, or std::runtime_error when CHOLMOD fails otherwise.
    // With `threads` 1 every factorization runs on the calling thread alone;
    // with more, CHOLMOD starts its own threads as it does by itself.
    AnalysedCholesky(std::int64_t n, std::span<const std::int64_t> colStarts, std::span<const std::int64_t> rows,
                     std::span<const double> values, const std::string& ordering, std::span<const std::int64_t> given,
                     int threads);
    ~AnalysedCholesky();
    AnalysedCholesky(const AnalysedCholesky&) = delete;
    AnalysedCholesky& operator=(const AnalysedCholesky&) = delete;

    // Factors another matrix of A's pattern (its lower triangle in the same
    // arrays' layout) on the kept analysis. std::invalid_argument for another
    // pattern, NotPositiveDefinite as the first one; then the factor is the
    // one before.
    void refactor(std::span<const std::int64_t> colStarts, std::span<const std::int64_t> rows,
                  std::span<const double> values);

    std::int64_t order() const { return n_; }
    const std::vector<std::int64_t>& permutation() const { return permutation_; }
    // L's pattern, the same for every factor; its values, new for every one.
    std::span<const std::int64_t> colStarts() const { return colStarts_; }
    std::span<const std::int32_t> rows() const { return rows_; }
    std::shared_ptr<const std::vector<double>> values() const { return values_; }

  private:
    void factorize(std::span<const std::int64_t> colStarts, std::span<const std::int64_t> rows,
                   std::span<const double> values);

    struct Cholmod;
    std::unique_ptr<Cholmod> cholmod_;
    std::int64_t n_ = 0;
    int threads_ = 1;
    std::vector<std::int64_t> permutation_;
    std::vector<std::int64_t> aStarts_, aRows_;  // A's lower triangle's pattern
    std::vector<std::int64_t> colStarts_;
    std::vector<std::int32_t> rows_;
    std::shared_ptr<const std::vector<double>> values_;
};

// The fill-reducing ordering alone, of the symmetric pattern whose lower
// triangle is given.
std::vector<std::int64_t> fillReducingOrdering(std::int64_t n, std::span<const std::int64_t> colStarts,
                                               std::span<const std::int64_t> rows, const std::string& ordering);

}  // namespace kelmorapy
