#include "inverse/selected_inverse.hpp"

#include <immintrin.h>

#include <algorithm>

#include "pattern/checked_buffer.hpp"

namespace kelmora {
namespace {

// acc[k] = acc[k] − (column[k]·f)·reciprocal for every k: one term for each of
// many entries, each rounded exactly as the scalar recursion rounds it.
void subtractScaledBaseline(double* acc, const double* column, std::size_t len, double f, double reciprocal) {
    std::size_t k = 0;
    const __m128d vf = _mm_set1_pd(f);
    const __m128d vr = _mm_set1_pd(reciprocal);
    for (; k + 2 <= len; k += 2) {
        const __m128d t = _mm_mul_pd(_mm_mul_pd(_mm_loadu_pd(column + k), vf), vr);
        _mm_storeu_pd(acc + k, _mm_sub_pd(_mm_loadu_pd(acc + k), t));
    }
    for (; k < len; ++k) {
        const double t = (column[k] * f) * reciprocal;
        acc[k] = acc[k] - t;
    }
}

__attribute__((target("avx"))) void subtractScaledAvx(double* acc, const double* column, std::size_t len, double f,
                                                      double reciprocal) {
    std::size_t k = 0;
    const __m256d vf = _mm256_set1_pd(f);
    const __m256d vr = _mm256_set1_pd(reciprocal);
    for (; k + 8 <= len; k += 8) {
        const __m256d t0 = _mm256_mul_pd(_mm256_mul_pd(_mm256_loadu_pd(column + k), vf), vr);
        const __m256d t1 = _mm256_mul_pd(_mm256_mul_pd(_mm256_loadu_pd(column + k + 4), vf), vr);
        _mm256_storeu_pd(acc + k, _mm256_sub_pd(_mm256_loadu_pd(acc + k), t0));
        _mm256_storeu_pd(acc + k + 4, _mm256_sub_pd(_mm256_loadu_pd(acc + k + 4), t1));
    }
    for (; k + 4 <= len; k += 4) {
        const __m256d t = _mm256_mul_pd(_mm256_mul_pd(_mm256_loadu_pd(column + k), vf), vr);
        _mm256_storeu_pd(acc + k, _mm256_sub_pd(_mm256_loadu_pd(acc + k), t));
    }
    for (; k < len; ++k) {
        const double t = (column[k] * f) * reciprocal;
        acc[k] = acc[k] - t;
    }
}

// Whether column i, together with column i + 1, belongs to one supernode: L and P
// hold the same rows in column i, the first of them below the diagonal is i + 1,
// and column i + 1 holds the rest. In a closed P, column i + 1 holds every row of
// column i below i + 1, so equal counts mean equal rows.
bool extendsSupernode(const SparsePattern& factor, const SparsePattern& inverse, std::int32_t i) {
    return factor.colCounts[i] == inverse.colCounts[i] && inverse.colCounts[i] == inverse.colCounts[i + 1] + 1 &&
           factor.colCounts[i] > 1 && factor.colRows[i][1] == i + 1 &&
           factor.colCounts[i + 1] == inverse.colCounts[i + 1];
}

// A single column, for columns whose structure no other column shares: a whole
// column of Z at a time. Every entry still receives its terms one by one in
// ascending order of g, so its sequence of roundings is the recursion's own:
//   1. for each g of S(i) ascending, the terms with g ≤ r, whose Z(r, g) stand in
//      column g of P: one walk down that column serves every row r at once;
//   2. for each row r, the terms with g > r, whose Z(g, r) stand in column r;
//   3. the diagonal, from the finished entries below it.
void invertColumn(const SparsePattern& factor, SparsePattern& inverse, KernelWorkspace& ws, std::int32_t i) {
    std::int32_t* slotOf = ws.slotInColumn.data();
    std::int32_t* factorSlotOf = ws.slotInFactorColumn.data();
    double* z = inverse.values.data();
    const std::span<const std::int32_t> fRows = factor.colRows[i];
    const double* f = factor.values.data() + factor.colFirst[i];
    const double d = f[0];
    const double reciprocal = 1.0 / d;
    const std::span<const std::int32_t> rows = inverse.colRows[i];
    double* out = z + inverse.colFirst[i];
    const std::size_t count = rows.size();
    const std::size_t m = fRows.size();

    for (std::size_t j = 1; j < count; ++j) {
        slotOf[rows[j]] = static_cast<std::int32_t>(j);
        out[j] = 0.0;
    }
    for (std::size_t b = 1; b < m; ++b) factorSlotOf[fRows[b]] = static_cast<std::int32_t>(b);

    for (std::size_t b = 1; b < m; ++b) {
        const std::int32_t g = fRows[b];
        const std::span<const std::int32_t> gRows = inverse.colRows[g];
        const double* zg = z + inverse.colFirst[g];
        for (std::size_t k = 0; k < gRows.size(); ++k) {
            const std::int32_t j = slotOf[gRows[k]];
            if (j < 0) continue;
            const double t = (zg[k] * f[b]) * reciprocal;
            out[j] = out[j] - t;
        }
    }
    for (std::size_t j = 1; j < count; ++j) {
        const std::span<const std::int32_t> rRows = inverse.colRows[rows[j]];
        const double* zr = z + inverse.colFirst[rows[j]];
        double c = out[j];
        for (std::size_t k = 1; k < rRows.size(); ++k) {
            const std::int32_t b = factorSlotOf[rRows[k]];
            if (b < 0) continue;
            const double t = (zr[k] * f[b]) * reciprocal;
            c = c - t;
        }
        out[j] = c;
    }
    double c = 1.0 / (d * d);
    for (std::size_t b = 1; b < m; ++b) {
        const double t = (out[slotOf[fRows[b]]] * f[b]) * reciprocal;
        c = c - t;
    }
    out[0] = c;

    for (std::size_t j = 1; j < count; ++j) slotOf[rows[j]] = -1;
    for (std::size_t b = 1; b < m; ++b) factorSlotOf[fRows[b]] = -1;
}

// A supernode s..e with the rows T below it: Z on (s..e) ∪ T is held densely in
// the workspace's block, so that each term g of a column updates every entry of
// the column in one contiguous vector loop, still in ascending g for each entry.
// Z(T, T) is gathered from P first; the columns of the supernode are then
// computed from last to first, mirrored into the block, and stored in P.
void invertSupernode(const SparsePattern& factor, SparsePattern& inverse, KernelWorkspace& ws, std::int32_t s,
                     std::int32_t e) {
    const auto subtractScaled = ws.target == VectorTarget::Avx ? subtractScaledAvx : subtractScaledBaseline;
    std::int32_t* slotOf = ws.slotInColumn.data();
    double* z = inverse.values.data();
    const std::size_t w = static_cast<std::size_t>(e - s) + 1;
    const std::size_t order = static_cast<std::size_t>(inverse.colCounts[s]);
    const std::span<const std::int32_t> below = inverse.colRows[e].subspan(1);  // T, ascending
    double* block = ws.block.data();

    for (std::size_t t = 0; t < below.size(); ++t) slotOf[below[t]] = static_cast<std::int32_t>(w + t);
    for (std::size_t t = 0; t < below.size(); ++t) {
        const std::int32_t col = below[t];
        const std::span<const std::int32_t> colRows = inverse.colRows[col];
        const double* zc = z + inverse.colFirst[col];
        const std::size_t lc = w + t;
        for (std::size_t k = 0; k < colRows.size(); ++k) {
            const std::int32_t lr = slotOf[colRows[k]];
            if (lr < 0) continue;
            block[lc * order + static_cast<std::size_t>(lr)] = zc[k];
            block[static_cast<std::size_t>(lr) * order + lc] = zc[k];
        }
    }
    for (const std::int32_t row : below) slotOf[row] = -1;

    for (std::size_t li = w; li-- > 0;) {
        const std::int32_t i = s + static_cast<std::int32_t>(li);
        const double* f = factor.values.data() + factor.colFirst[i];
        const double d = f[0];
        const double reciprocal = 1.0 / d;
        const std::size_t len = order - li - 1;
        double* acc = block + li * order + li + 1;
        std::fill(acc, acc + len, 0.0);
        for (std::size_t b = 1; b <= len; ++b)
            subtractScaled(acc, block + (li + b) * order + li + 1, len, f[b], reciprocal);
        double c = 1.0 / (d * d);
        for (std::size_t b = 1; b <= len; ++b) {
            const double t = (acc[b - 1] * f[b]) * reciprocal;
            c = c - t;
        }
        block[li * order + li] = c;
        double* out = z + inverse.colFirst[i];
        out[0] = c;
        for (std::size_t k = 0; k < len; ++k) {
            out[k + 1] = acc[k];
            block[(li + 1 + k) * order + li] = acc[k];
        }
    }
}

}  // namespace

VectorTarget detectVectorTarget() {
    return __builtin_cpu_supports("avx") ? VectorTarget::Avx : VectorTarget::Baseline;
}

KernelWorkspace makeKernelWorkspace(const SparsePattern& factor, const SparsePattern& inverse) {
    const std::int32_t n = inverse.numCols;
    KernelWorkspace ws{makeBuffer<std::int32_t>(n, -1), makeBuffer<std::int32_t>(n, -1),
                       makeBuffer<std::int32_t>(n, -1), {}, detectVectorTarget()};
    std::int64_t largest = 0;
    for (std::int32_t e = n - 1; e >= 0;) {
        std::int32_t s = e;
        while (s > 0 && extendsSupernode(factor, inverse, s - 1)) --s;
        // A column on its own gains nothing from the dense block.
        if (s < e) {
            ws.blockFirst[e] = s;
            largest = std::max<std::int64_t>(largest, inverse.colCounts[s]);
        }
        e = s - 1;
    }
    ws.block = makeBuffer<double>(checkedMulAdd(largest, largest));
    return ws;
}

void computeSelectedInverse(const SparsePattern& factor, SparsePattern& inverse, KernelWorkspace& workspace) {
    for (std::int32_t e = inverse.numCols - 1; e >= 0;) {
        const std::int32_t s = workspace.blockFirst[e];
        if (s >= 0) {
            invertSupernode(factor, inverse, workspace, s, e);
            e = s - 1;
        } else {
            invertColumn(factor, inverse, workspace, e);
            --e;
        }
    }
}

}  // namespace kelmora
