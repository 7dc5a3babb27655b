#include "reference_kernel.hpp"

#include <cstdint>
#include <limits>

namespace kelmora::testing {
namespace {

// The slot of column i in row r's ascending column list; i is always there.
std::int32_t findColumnInRow(std::span<const std::int32_t> cols, std::int32_t i) {
    std::int32_t lo = 0;
    auto hi = static_cast<std::int32_t>(cols.size());
    while (lo < hi) {
        const std::int32_t mid = static_cast<std::int32_t>((static_cast<std::int64_t>(lo) + hi) / 2);
        if (cols[mid] < i)
            lo = mid + 1;
        else if (cols[mid] > i)
            hi = mid;
        else
            return mid;
    }
    return lo;
}

// One column of L: its diagonal's reciprocal and its rows and values below it.
struct FactorColumn {
    std::span<const std::int32_t> rows;  // rows[0] is the diagonal
    const double* values;
    double reciprocal;
};

// Subtracts from c, in ascending order of g, the terms z·f·(1/d) whose Z value
// stands at one of the positions of `indexOf` (rows or columns of P, ascending)
// and whose value is values[entryOf[q]]. `b` is the next slot of L's column
// still to be paired and is advanced past each one paired.
void pairTerms(std::span<const std::int32_t> indexOf, std::span<const std::int32_t> entryOf,
               std::size_t start, const double* values, const FactorColumn& col,
               std::size_t& b, double& c) {
    const std::size_t m = col.rows.size();
    for (std::size_t q = start; q < indexOf.size() && b < m; ++q) {
        if (indexOf[q] < col.rows[b]) continue;
        const double t = (values[entryOf[q]] * col.values[b]) * col.reciprocal;
        c = c - t;
        ++b;
    }
}

}  // namespace

void computeSelectedInverseByEntry(const SparsePattern& factor, SparsePattern& inverse) {
    const double* z = inverse.values.data();
    for (std::int32_t i = inverse.numCols - 1; i >= 0; --i) {
        const double* fValues = factor.values.data() + factor.colFirst[i];
        const double d = fValues[0];
        const FactorColumn col{factor.colRows[i], fValues, 1.0 / d};
        const std::span<const std::int32_t> pRows = inverse.colRows[i];
        double* out = inverse.values.data() + inverse.colFirst[i];
        for (auto j = static_cast<std::int64_t>(pRows.size()) - 1; j >= 0; --j) {
            const std::int32_t r = pRows[j];
            std::size_t b = 1;
            double c = 0.0;
            if (r == i) {
                c = 1.0 / (d * d);
            } else {
                const std::span<const std::int32_t> rowCols = inverse.rowCols[r];
                const std::int32_t p = findColumnInRow(rowCols, i);
                pairTerms(rowCols, inverse.rowEntries[r], static_cast<std::size_t>(p) + 1, z, col, b, c);
            }
            if (b < col.rows.size() && inverse.colCounts[r] > 1)
                pairTerms(inverse.colRows[r], inverse.colEntries[r], 1, z, col, b, c);
            out[j] = c;
        }
    }
    // The module's one NaN, whatever NaN the processor made.
    for (double& v : inverse.values)
        if (v != v) v = std::numeric_limits<double>::quiet_NaN();
}

}  // namespace kelmora::testing
