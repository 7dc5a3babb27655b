#pragma once
// The closed pattern straight from its definition, for tests and fuzzers to
// check the closure against: a fixpoint over a dense n×n flag matrix. Slow
// (n² flags, many passes), and plainly right.

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "pattern/compressed_columns.hpp"

namespace kelmora::testing {

// flags[c·n + r] = 1 for each (r, c), r ≥ c, of the closed pattern of L's
// pattern (factor's values are not read) and the 0-based (row, column)
// positions, taken below the diagonal: every (r, c) with, for each row g of L's
// column c below its diagonal, (max(r, g), min(r, g)) too.
inline std::vector<char> bruteForceClosure(const CompressedColumns& factor,
                                           std::span<const std::pair<std::int64_t, std::int64_t>> positions) {
    const std::int64_t n = factor.n;
    std::vector<char> in(static_cast<std::size_t>(n * n), 0);
    for (std::int64_t c = 0; c < n; ++c)
        for (const std::int64_t r : factor.colRows(c)) in[static_cast<std::size_t>(c * n + r)] = 1;
    for (const auto& [row, column] : positions)
        in[static_cast<std::size_t>(std::min(row, column) * n + std::max(row, column))] = 1;
    for (bool grew = true; grew;) {
        grew = false;
        for (std::int64_t c = 0; c < n; ++c)
            for (std::int64_t r = c + 1; r < n; ++r) {
                if (!in[static_cast<std::size_t>(c * n + r)]) continue;
                const RowIndices rows = factor.colRows(c);
                for (std::size_t p = 1; p < rows.size(); ++p) {
                    const std::int64_t g = rows[p];
                    const auto at = static_cast<std::size_t>(std::min(r, g) * n + std::max(r, g));
                    if (!in[at]) in[at] = 1, grew = true;
                }
            }
    }
    return in;
}

}  // namespace kelmora::testing
