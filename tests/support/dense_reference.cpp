/*
 * Computes reference answers from compressed columns by direct loops, with memory for the full n×n
 * inverse.
 */
#include "dense_reference.hpp"

namespace kelmora::testing {

std::vector<std::int64_t> linearIndicesOf(const OwnedColumns& a) {
    std::vector<std::int64_t> out;
    // Column-major and counted from 1: with n = 4, the 0-based entry (2, 1) becomes 1·4 + 2 + 1 =
    // 7.
    for (std::int64_t c = 0; c < a.n; ++c)
        for (std::int64_t p = a.colStarts[c]; p < a.colStarts[c + 1]; ++p) out.push_back(c * a.n + a.rowIndices[p] + 1);
    return out;
}

std::vector<double> denseInverseOfFactor(const OwnedColumns& l) {
    const std::int64_t n = l.n;
    std::vector<double> z(static_cast<std::size_t>(n * n), 0.0);
    std::vector<double> x(static_cast<std::size_t>(n));
    for (std::int64_t j = 0; j < n; ++j) {
        std::fill(x.begin(), x.end(), 0.0);
        // x is overwritten in place: first e_j, then y, then column j of Z.
        x[j] = 1.0;
        // L·y = e_j, column-oriented, the diagonal first in every column.
        for (std::int64_t c = 0; c < n; ++c) {
            std::int64_t p = l.colStarts[c];
            x[c] /= l.values[p];
            for (++p; p < l.colStarts[c + 1]; ++p) x[l.rowIndices[p]] -= l.values[p] * x[c];
        }
        // Lᵀ·z = y.
        for (std::int64_t c = n - 1; c >= 0; --c) {
            std::int64_t p = l.colStarts[c];
            // Columns run backwards, so the x entries read below row c are already final.
            double s = x[c];
            for (std::int64_t q = p + 1; q < l.colStarts[c + 1]; ++q) s -= l.values[q] * x[l.rowIndices[q]];
            x[c] = s / l.values[p];
        }
        std::copy(x.begin(), x.end(), z.begin() + j * n);
    }
    return z;
}

}  // namespace kelmora::testing
