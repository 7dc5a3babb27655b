/*
 * Both public functions run on one pass that transposes A and then merges each column of A with
 * the same column of Aᵀ, adding up absolute differences and entries. The largest sums become the
 * two norms. The same pass hands every finished column to a callback: symmetryNorms gives an empty
 * one, and symmetricLower one that copies the column's part from the diagonal down. Columns come
 * in ascending order, which the callback's appending relies on, as the merge relies on ascending
 * rows.
 */
#include "pattern/symmetric_lower.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kelmora {
namespace {

// Aᵀ in compressed columns: column j holds row j of A, its columns ascending.
template <class Index>
void transpose(std::int64_t n, std::span<const Index> colStarts, std::span<const Index> rows,
               std::span<const double> values, std::vector<std::int64_t>& starts, std::vector<std::int64_t>& cols,
               std::vector<double>& entries) {
    const auto count = static_cast<std::size_t>(n);
    starts.assign(count + 1, 0);
    // Counts go one place up, so that the running sum turns them into starts: rows {0, 1, 1} with
    // n = 2 give {0, 1, 2}, then {0, 1, 3}. Every element of rows is counted, so rows must hold
    // exactly the entries that colStarts spans.
    for (const Index r : rows) ++starts[static_cast<std::size_t>(r) + 1];
    for (std::size_t j = 0; j < count; ++j) starts[j + 1] += starts[j];
    cols.resize(rows.size());
    entries.resize(rows.size());
    // The next free place of each column of Aᵀ. Since c ascends below, each of these columns fills
    // in ascending order, without a sort.
    std::vector<std::int64_t> next(starts.begin(), starts.end() - 1);
    for (std::int64_t c = 0; c < n; ++c)
        for (auto k = static_cast<std::size_t>(colStarts[static_cast<std::size_t>(c)]);
             k < static_cast<std::size_t>(colStarts[static_cast<std::size_t>(c) + 1]); ++k) {
            const auto at = static_cast<std::size_t>(next[static_cast<std::size_t>(rows[k])]++);
            cols[at] = c;
            entries[at] = values[k];
        }
}

// The norms of A − Aᵀ and A, column by column: `each(j, first, last)` is
// called for column j's entries first..last−1 after its sums.
template <class Index, class Each>
SymmetryNorms columnNorms(std::int64_t n, std::span<const Index> colStarts, std::span<const Index> rows,
                          std::span<const double> values, Each&& each) {
    std::vector<std::int64_t> tStarts, tCols;
    std::vector<double> tValues;
    transpose(n, colStarts, rows, values, tStarts, tCols, tValues);
    SymmetryNorms norms;
    // A NaN anywhere makes its norm NaN, as it does in NumPy's and R's sums.
    bool nanDifference = false, nanEntry = false;
    // The flags are needed because std::max(norm, NaN) keeps the norm, which would lose the NaN.
    for (std::int64_t j = 0; j < n; ++j) {
        const auto first = static_cast<std::size_t>(colStarts[static_cast<std::size_t>(j)]);
        const auto last = static_cast<std::size_t>(colStarts[static_cast<std::size_t>(j) + 1]);
        // Column j of A against column j of Aᵀ, both sorted: Σ |A(i, j) − A(j, i)|.
        double column = 0, difference = 0;
        std::size_t k = first, t = static_cast<std::size_t>(tStarts[static_cast<std::size_t>(j)]);
        const auto tLast = static_cast<std::size_t>(tStarts[static_cast<std::size_t>(j) + 1]);
        while (k < last || t < tLast) {
            // A side that has run out reads as n, above every real row, so the other side's
            // entries are taken. Both cannot be n at once, since the loop runs only while one side
            // has entries left.
            const std::int64_t r = k < last ? static_cast<std::int64_t>(rows[k]) : n;
            const std::int64_t c = t < tLast ? tCols[t] : n;
            if (r == c) {
                difference += std::abs(values[k++] - tValues[t++]);
            } else if (r < c) {
                // An entry without a mirror image counts in full, the absent one being zero.
                difference += std::abs(values[k++]);
            } else {
                difference += std::abs(tValues[t++]);
            }
        }
        for (std::size_t q = first; q < last; ++q) column += std::abs(values[q]);
        nanDifference = nanDifference || std::isnan(difference);
        nanEntry = nanEntry || std::isnan(column);
        norms.asymmetry = std::max(norms.asymmetry, difference);
        norms.scale = std::max(norms.scale, column);
        each(j, first, last);
    }
    if (nanDifference) norms.asymmetry = std::nan("");
    if (nanEntry) norms.scale = std::nan("");
    return norms;
}

}  // namespace

template <class Index>
SymmetryNorms symmetryNorms(std::int64_t n, std::span<const Index> colStarts, std::span<const Index> rows,
                            std::span<const double> values) {
    return columnNorms(n, colStarts, rows, values, [](std::int64_t, std::size_t, std::size_t) {});
}

template <class Index>
SymmetricLower symmetricLower(std::int64_t n, std::span<const Index> colStarts, std::span<const Index> rows,
                              std::span<const double> values) {
    SymmetricLower out;
    out.colStarts.assign(static_cast<std::size_t>(n) + 1, 0);
    // Exact for a symmetric pattern with a full diagonal: 9 entries with n = 3 reserve 6. For
    // others it is only a guess, and the arrays grow as needed.
    out.rows.reserve((rows.size() + static_cast<std::size_t>(n)) / 2);
    out.values.reserve((rows.size() + static_cast<std::size_t>(n)) / 2);
    out.norms = columnNorms(n, colStarts, rows, values, [&](std::int64_t j, std::size_t first, std::size_t last) {
        // The first row at or below the diagonal; a column that stores no diagonal starts at its
        // next row, and none is added.
        const auto below = std::lower_bound(rows.begin() + static_cast<std::ptrdiff_t>(first),
                                            rows.begin() + static_cast<std::ptrdiff_t>(last), static_cast<Index>(j));
        for (auto q = static_cast<std::size_t>(below - rows.begin()); q < last; ++q) {
            out.rows.push_back(static_cast<std::int64_t>(rows[q]));
            out.values.push_back(values[q]);
        }
        // Set for empty columns too, so that their start and end coincide.
        out.colStarts[static_cast<std::size_t>(j) + 1] = static_cast<std::int64_t>(out.rows.size());
    });
    return out;
}

// The templates' bodies are visible only here, so a caller can link only with the index types
// instantiated below.
template SymmetricLower symmetricLower<std::int32_t>(std::int64_t, std::span<const std::int32_t>,
                                                     std::span<const std::int32_t>, std::span<const double>);
template SymmetricLower symmetricLower<std::int64_t>(std::int64_t, std::span<const std::int64_t>,
                                                     std::span<const std::int64_t>, std::span<const double>);

template SymmetryNorms symmetryNorms<std::int32_t>(std::int64_t, std::span<const std::int32_t>,
                                                   std::span<const std::int32_t>, std::span<const double>);
template SymmetryNorms symmetryNorms<std::int64_t>(std::int64_t, std::span<const std::int64_t>,
                                                   std::span<const std::int64_t>, std::span<const double>);

}  // namespace kelmora
