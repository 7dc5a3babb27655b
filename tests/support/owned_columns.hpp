#pragma once
// An owned matrix in compressed columns, as tests and benchmarks build them.

#include <cstdint>
#include <vector>

namespace kelmora::testing {

// A symmetric matrix (lower triangle stored) or a lower factor in compressed columns.
struct OwnedColumns {
    std::int64_t n = 0;
    std::vector<std::int64_t> colStarts;
    std::vector<std::int64_t> rowIndices;
    std::vector<double> values;
    std::int64_t nnz() const { return colStarts.empty() ? 0 : colStarts.back(); }
    std::int64_t colCount(std::int64_t c) const { return colStarts[c + 1] - colStarts[c]; }
};

// A lower factor of independent blocks, each a dense lower triangle of order
// `block` (1: a diagonal), as the blocks of a Kalman smoother leave it: a
// forest of `blocks` trees. Diagonals 2 + (c mod 7), 0.25 below them.
inline OwnedColumns blockDiagonalFactor(std::int64_t blocks, std::int64_t block) {
    OwnedColumns l;
    l.n = blocks * block;
    for (std::int64_t c = 0; c < l.n; ++c) {
        l.colStarts.push_back(static_cast<std::int64_t>(l.rowIndices.size()));
        for (std::int64_t r = c; r < (c / block + 1) * block; ++r) {
            l.rowIndices.push_back(r);
            l.values.push_back(r == c ? 2.0 + static_cast<double>(c % 7) : 0.25);
        }
    }
    l.colStarts.push_back(static_cast<std::int64_t>(l.rowIndices.size()));
    return l;
}

// A lower band factor: column c holds rows c..min(c + below, n − 1), a closed
// pattern; diagonals 2, 0.25 below them. Large ones drive the passes that the
// driver splits among threads.
inline OwnedColumns bandFactor(std::int64_t n, std::int64_t below) {
    OwnedColumns l;
    l.n = n;
    for (std::int64_t c = 0; c < n; ++c) {
        l.colStarts.push_back(static_cast<std::int64_t>(l.rowIndices.size()));
        for (std::int64_t r = c; r < n && r <= c + below; ++r) {
            l.rowIndices.push_back(r);
            l.values.push_back(r == c ? 2.0 : 0.25);
        }
    }
    l.colStarts.push_back(static_cast<std::int64_t>(l.rowIndices.size()));
    return l;
}

}  // namespace kelmora::testing
