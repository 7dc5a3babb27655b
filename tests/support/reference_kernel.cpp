#include "reference_kernel.hpp"

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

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

// The row lists of a pattern: for every row r, the columns of its entries
// ascending, and the position of each entry in the pattern's entry order.
struct RowLists {
    std::vector<std::int64_t> starts;
    std::vector<std::int32_t> cols;
    std::vector<std::int32_t> entries;

    std::span<const std::int32_t> colsOf(std::int64_t r) const {
        return {cols.data() + starts[r], static_cast<std::size_t>(starts[r + 1] - starts[r])};
    }
    std::span<const std::int32_t> entriesOf(std::int64_t r) const {
        return {entries.data() + starts[r], static_cast<std::size_t>(starts[r + 1] - starts[r])};
    }
};

RowLists rowListsOf(const OwnedColumns& p) {
    RowLists lists;
    lists.starts.assign(p.n + 1, 0);
    for (std::int64_t k = 0; k < p.nnz(); ++k) ++lists.starts[p.rowIndices[k] + 1];
    for (std::int64_t r = 0; r < p.n; ++r) lists.starts[r + 1] += lists.starts[r];
    lists.cols.resize(p.nnz());
    lists.entries.resize(p.nnz());
    std::vector<std::int64_t> fill(lists.starts.begin(), lists.starts.end() - 1);
    for (std::int64_t c = 0; c < p.n; ++c)
        for (std::int64_t k = p.colStarts[c]; k < p.colStarts[c + 1]; ++k) {
            const std::int64_t at = fill[p.rowIndices[k]]++;
            lists.cols[at] = static_cast<std::int32_t>(c);
            lists.entries[at] = static_cast<std::int32_t>(k);
        }
    return lists;
}

// A pattern's columns as int32 rows, with the position of each entry.
struct ColumnLists32 {
    const OwnedColumns& p;
    std::vector<std::int32_t> rows;
    std::vector<std::int32_t> entries;

    explicit ColumnLists32(const OwnedColumns& pattern)
        : p(pattern), rows(pattern.rowIndices.begin(), pattern.rowIndices.end()) {
        entries.resize(rows.size());
        for (std::size_t k = 0; k < entries.size(); ++k) entries[k] = static_cast<std::int32_t>(k);
    }
    std::span<const std::int32_t> rowsOf(std::int64_t c) const {
        return {rows.data() + p.colStarts[c], static_cast<std::size_t>(p.colStarts[c + 1] - p.colStarts[c])};
    }
    std::span<const std::int32_t> entriesOf(std::int64_t c) const {
        return {entries.data() + p.colStarts[c], static_cast<std::size_t>(p.colStarts[c + 1] - p.colStarts[c])};
    }
};

// One column of L: its diagonal's reciprocal and its rows and values below it,
// in the precision Real of the recursion.
template <class Real>
struct FactorColumn {
    std::span<const std::int32_t> rows;  // rows[0] is the diagonal
    const double* values;
    Real reciprocal;
    bool scaled;  // each term z·(f·(1/d)) rather than (z·f)·(1/d)
};

// Subtracts from c, in ascending order of g, the terms z·f·(1/d) whose Z value
// stands at one of the positions of `indexOf` (rows or columns of P, ascending)
// and whose value is values[entryOf[q]]. `b` is the next slot of L's column
// still to be paired and is advanced past each one paired.
template <class Real>
void pairTerms(std::span<const std::int32_t> indexOf, std::span<const std::int32_t> entryOf, std::size_t start,
               const Real* values, const FactorColumn<Real>& col, std::size_t& b, Real& c) {
    const std::size_t m = col.rows.size();
    for (std::size_t q = start; q < indexOf.size() && b < m; ++q) {
        if (indexOf[q] < col.rows[b]) continue;
        const Real z = values[entryOf[q]];
        const Real f = col.values[b];
        const Real t = col.scaled ? z * (f * col.reciprocal) : (z * f) * col.reciprocal;
        c = c - t;
        ++b;
    }
}

// Every value of Z on `inverse`'s pattern into z, in the precision Real.
template <class Real>
void byEntry(const OwnedColumns& factor, const OwnedColumns& inverse, Real* z, Arithmetic arithmetic) {
    const RowLists rowLists = rowListsOf(inverse);
    const ColumnLists32 factorColumns(factor), columns(inverse);
    for (auto i = static_cast<std::int32_t>(inverse.n) - 1; i >= 0; --i) {
        const double* fValues = factor.values.data() + factor.colStarts[i];
        const Real d = fValues[0];
        const FactorColumn<Real> col{factorColumns.rowsOf(i), fValues, Real(1) / d, arithmetic == Arithmetic::Scaled};
        const std::span<const std::int32_t> pRows = columns.rowsOf(i);
        Real* out = z + inverse.colStarts[i];
        for (auto j = static_cast<std::int64_t>(pRows.size()) - 1; j >= 0; --j) {
            const std::int32_t r = pRows[j];
            std::size_t b = 1;
            Real c = 0;
            if (r == i) {
                c = Real(1) / (d * d);
            } else {
                const std::span<const std::int32_t> rowCols = rowLists.colsOf(r);
                const std::int32_t p = findColumnInRow(rowCols, i);
                pairTerms(rowCols, rowLists.entriesOf(r), static_cast<std::size_t>(p) + 1, z, col, b, c);
            }
            if (b < col.rows.size() && inverse.colStarts[r + 1] - inverse.colStarts[r] > 1)
                pairTerms(columns.rowsOf(r), columns.entriesOf(r), 1, z, col, b, c);
            out[j] = c;
        }
    }
}

}  // namespace

void computeSelectedInverseByEntry(const OwnedColumns& factor, OwnedColumns& inverse, Arithmetic arithmetic) {
    byEntry(factor, inverse, inverse.values.data(), arithmetic);
    // The module's one NaN, whatever NaN the processor made.
    for (double& v : inverse.values)
        if (v != v) v = std::numeric_limits<double>::quiet_NaN();
}

std::vector<long double> selectedInverseInLongDouble(const OwnedColumns& factor, const OwnedColumns& pattern) {
    std::vector<long double> z(pattern.rowIndices.size());
    byEntry(factor, pattern, z.data(), Arithmetic::Exact);
    return z;
}

}  // namespace kelmora::testing
