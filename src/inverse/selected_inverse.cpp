#include "inverse/selected_inverse.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "pattern/checked_buffer.hpp"

namespace kelmora {
namespace {

// The vector helpers below are always inlined, so no call passes a vector and
// the ABI note about 32-byte vectors without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

// Four doubles. GCC lowers these operations to SSE2 pairs in the baseline build
// on x86, to AVX in a function compiled for it, and to NEON pairs on arm64; each
// lane rounds like a scalar.
using Vec4 = double __attribute__((vector_size(32)));

[[gnu::always_inline]] inline Vec4 load4(const double* p) {
    Vec4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

[[gnu::always_inline]] inline void store4(double* p, const Vec4& v) { std::memcpy(p, &v, sizeof v); }

[[gnu::always_inline]] inline Vec4 broadcast4(double x) { return Vec4{x, x, x, x}; }

// The count of column i of P, given by its column starts.
std::int64_t countOf(std::span<const std::int64_t> starts, std::int32_t i) { return starts[i + 1] - starts[i]; }

// Whether column i joins the supernode that column i + 1 belongs to: L's first
// row below the diagonal in column i is i + 1, and P's column i holds one row
// more than its column i + 1. Closure then puts every row of P's column i below
// i + 1 into column i + 1 (they pair with L's row i + 1), so the counts mean
// that P's column i is i and the rows of column i + 1.
bool extendsSupernode(const CompressedColumns& factor, std::span<const std::int64_t> p, std::int32_t i) {
    return factor.colCount(i) > 1 && factor.colRows(i)[1] == i + 1 && countOf(p, i) == countOf(p, i + 1) + 1;
}

// A single column of P that holds rows L's column lacks (requested positions
// and their fill), a whole column of Z at a time. Every entry still receives its terms one by one in
// ascending order of g, so its sequence of roundings is the recursion's own:
//   1. for each g of S(i) ascending, the terms with g ≤ r, whose Z(r, g) stand in
//      column g of P: one walk down that column serves every row r at once;
//   2. for each row r, the terms with g > r, whose Z(g, r) stand in column r;
//   3. the diagonal, from the finished entries below it.
void invertColumn(const CompressedColumns& factor, const ResultColumns& inverse, KernelWorkspace& ws, std::int32_t i) {
    std::int32_t* slotOf = ws.slotInColumn.data();
    std::int32_t* factorSlotOf = ws.slotInFactorColumn.data();
    double* z = inverse.values.data();
    const std::span<const std::int64_t> fRows = factor.colRows(i);
    const double* f = factor.values.data() + factor.colStarts[i];
    const double d = f[0];
    const double reciprocal = 1.0 / d;
    const std::span<const std::int64_t> rows = inverse.colRows(i);
    double* out = z + inverse.colStarts[i];
    const std::size_t count = rows.size();
    const std::size_t m = fRows.size();

    for (std::size_t j = 1; j < count; ++j) {
        slotOf[rows[j]] = static_cast<std::int32_t>(j);
        out[j] = 0.0;
    }
    for (std::size_t b = 1; b < m; ++b) factorSlotOf[fRows[b]] = static_cast<std::int32_t>(b);

    for (std::size_t b = 1; b < m; ++b) {
        const std::int64_t g = fRows[b];
        const std::span<const std::int64_t> gRows = inverse.colRows(g);
        const double* zg = z + inverse.colStarts[g];
        for (std::size_t k = 0; k < gRows.size(); ++k) {
            const std::int32_t j = slotOf[gRows[k]];
            if (j < 0) continue;
            const double t = (zg[k] * f[b]) * reciprocal;
            out[j] = out[j] - t;
        }
    }
    for (std::size_t j = 1; j < count; ++j) {
        const std::span<const std::int64_t> rRows = inverse.colRows(rows[j]);
        const double* zr = z + inverse.colStarts[rows[j]];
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

// Counts work done and, every pollInterval terms, asks whether to stop.
inline void chargeWork(KernelWorkspace& ws, double terms) {
    ws.untilPoll -= terms;
    if (ws.untilPoll > 0) return;
    ws.untilPoll = pollInterval;
    if (ws.stopRequested && *ws.stopRequested && (*ws.stopRequested)()) throw Interrupted();
}

// Rows of a tile of one column that stay in registers while every term of their
// entries is applied; also the height of the block's panels.
constexpr std::size_t tileRows = 16;

// Rows of the block rounded up to whole panels.
std::size_t paddedOrder(std::size_t order) { return (order + tileRows - 1) / tileRows * tileRows; }

// A supernode s..e with the rows T below it: columns whose rows in P nest, so
// that column i holds i and the rows of column i + 1. Z on (s..e) ∪ T is held
// densely in the workspace's block, so that each term g of a column updates many
// entries of the column in one vector operation. Every entry still receives its
// terms in ascending g, one rounding at a time; the terms of column i are L's
// rows of column i, all of them rows of the block, by closure. Local rows:
// 0..w−1 for s..e, w.. for T. The block is stored in panels of 16 rows, each
// panel column after column, so that a tile of 16 rows reads its terms' values
// as one contiguous stream.
//   1. Gather Z(T, T), both triangles, from the previous supernode's block or P.
//   2. The entries of T in every column of the supernode, slab by slab of rows
//      small enough to stay in cache while all the supernode's columns use them:
//      they need only Z(T, T) and the entries of T of the later columns.
//   3. The entries of s..e and the diagonals, again slab by slab from the bottom.
[[gnu::always_inline]] inline void invertSupernodeBody(const CompressedColumns& factor, const ResultColumns& inverse,
                                                       KernelWorkspace& ws, std::int32_t s, std::int32_t e) {
    std::int32_t* slotOf = ws.slotInColumn.data();
    double* z = inverse.values.data();
    const std::size_t w = static_cast<std::size_t>(e - s) + 1;
    const std::size_t order = static_cast<std::size_t>(inverse.colCount(s));
    const std::span<const std::int64_t> below = inverse.colRows(e).subspan(1);
    double* block = ws.block.data();
    // Z(max(r,c), min(r,c)) at local row r and column c; a panel's 16 rows of
    // one column are consecutive.
    auto at = [&](std::size_t r, std::size_t c) __attribute__((always_inline)) -> double& {
        return block[(r / tileRows) * tileRows * order + c * tileRows + r % tileRows];
    };
    auto factorColumn = [&](std::size_t local) __attribute__((always_inline)) {
        return factor.values.data() + factor.colStarts[s + static_cast<std::int32_t>(local)];
    };
    // Columns where L holds fewer rows than P (requested positions and their fill).
    bool mixed = false;
    for (std::int32_t column = s; column <= e; ++column) mixed = mixed || factor.colCount(column) != inverse.colCount(column);
    const std::int32_t* previousSlot = ws.slotInPrevious.data();
    const bool inPrevious = std::all_of(below.begin(), below.end(), [&](std::int64_t row) { return previousSlot[row] >= 0; });
    // The local slot of every row of T, where the gather from P or the runs need it.
    const bool slotted = mixed || !inPrevious;
    if (slotted)
        for (std::size_t t = 0; t < below.size(); ++t) slotOf[below[t]] = static_cast<std::int32_t>(w + t);

    // L's rows below the diagonal as runs of consecutive local slots, for the
    // columns where L holds fewer rows than P (requested positions and their
    // fill); in the others L's rows are the block's rows li+1.. themselves.
    std::int64_t* runStart = ws.runStart.data();
    std::int32_t* runSlot = ws.runSlot.data();
    std::int32_t* runLength = ws.runLength.data();
    std::int64_t runs = 0;
    for (std::size_t li = 0; mixed && li < w; ++li) {
        const auto column = s + static_cast<std::int32_t>(li);
        runStart[li] = runs;
        if (factor.colCount(column) == inverse.colCount(column)) continue;
        std::int32_t previous = -2;
        for (const std::int64_t g : factor.colRows(column).subspan(1)) {
            const std::int32_t slot = g <= e ? static_cast<std::int32_t>(g - s) : slotOf[g];
            if (slot != previous + 1) {
                runSlot[runs] = slot;
                runLength[runs++] = 0;
            }
            ++runLength[runs - 1];
            previous = slot;
        }
    }
    runStart[w] = runs;
    auto hasRuns = [&](std::size_t li) __attribute__((always_inline)) {
        return mixed && runStart[li + 1] > runStart[li];
    };
    auto termCount = [&](std::size_t li) __attribute__((always_inline)) {
        return static_cast<std::size_t>(factor.colCount(s + static_cast<std::int32_t>(li)) - 1);
    };

    // Z(T, T): from the previous supernode's block when it holds all of T (the
    // previous supernode is this one's parent), otherwise from P.
    if (inPrevious) {
        const double* prev = ws.previousBlock.data();
        const std::size_t prevOrder = ws.previousOrder;
        auto prevAt = [&](std::size_t r, std::size_t c) __attribute__((always_inline)) {
            return prev[(r / tileRows) * tileRows * prevOrder + c * tileRows + r % tileRows];
        };
        for (std::size_t b = 0; b < below.size(); ++b) {
            const auto pb = static_cast<std::size_t>(previousSlot[below[b]]);
            for (std::size_t a = 0; a < below.size(); ++a)
                at(w + a, w + b) = prevAt(static_cast<std::size_t>(previousSlot[below[a]]), pb);
        }
    } else {
        for (std::size_t t = 0; t < below.size(); ++t) {
            const std::span<const std::int64_t> rows = inverse.colRows(below[t]);
            const double* zc = z + inverse.colStarts[below[t]];
            for (std::size_t k = 0; k < rows.size(); ++k) {
                const std::int32_t lr = slotOf[rows[k]];
                if (lr < 0) continue;
                at(static_cast<std::size_t>(lr), w + t) = zc[k];
                at(w + t, static_cast<std::size_t>(lr)) = zc[k];
            }
        }
    }
    if (slotted)
        for (const std::int64_t row : below) slotOf[row] = -1;

    // Entries r0..r1−1 of column li, each with all its terms g of L's column in
    // ascending order; the accumulators stay in registers. Whole panels are
    // computed, and only the lanes of rows r0..r1−1 are stored: lanes are
    // independent, and every lane reads initialized memory of the block.
    auto entries = [&](std::size_t li, std::size_t r0, std::size_t r1) __attribute__((always_inline)) {
        const double* f = factorColumn(li);  // f[b] = L's value in slot b of the column, f[0] = d
        const bool runsOfSlots = hasRuns(li);
        const std::size_t terms = termCount(li);
        const Vec4 vr = broadcast4(1.0 / f[0]);
        for (std::size_t t0 = r0 / tileRows * tileRows; t0 < r1; t0 += tileRows) {
            Vec4 a0{}, a1{}, a2{}, a3{};
            // A run of `length` terms from local slot `first`, L's slots b.. in turn.
            auto run = [&](std::size_t first, std::size_t length, std::size_t b) __attribute__((always_inline)) {
                const double* c = &at(t0, first);
                for (const std::size_t end = b + length; b < end; ++b, c += tileRows) {
                    const Vec4 vf = broadcast4(f[b]);
                    a0 = a0 - (load4(c) * vf) * vr;
                    a1 = a1 - (load4(c + 4) * vf) * vr;
                    a2 = a2 - (load4(c + 8) * vf) * vr;
                    a3 = a3 - (load4(c + 12) * vf) * vr;
                }
            };
            if (!runsOfSlots) {
                run(li + 1, terms, 1);
            } else {
                std::size_t b = 1;
                for (std::int64_t k = runStart[li]; k < runStart[li + 1]; ++k) {
                    run(static_cast<std::size_t>(runSlot[k]), static_cast<std::size_t>(runLength[k]), b);
                    b += static_cast<std::size_t>(runLength[k]);
                }
            }
            double* out = &at(t0, li);
            if (t0 >= r0 && t0 + tileRows <= r1) {
                store4(out, a0);
                store4(out + 4, a1);
                store4(out + 8, a2);
                store4(out + 12, a3);
                continue;
            }
            double lanes[tileRows];
            store4(lanes, a0);
            store4(lanes + 4, a1);
            store4(lanes + 8, a2);
            store4(lanes + 12, a3);
            for (std::size_t r = std::max(r0, t0); r < std::min(r1, t0 + tileRows); ++r) out[r - t0] = lanes[r - t0];
        }
    };

    // Terms of one row across all the supernode's columns, to count the work.
    std::size_t slabTerms = 0;
    for (std::size_t li = 0; li < w; ++li) slabTerms += termCount(li);

    // Slabs of rows small enough that the slab's part of every column stays in
    // cache while all the columns that need it read it.
    const std::size_t slab = std::clamp<std::size_t>((16384 / order) / tileRows, 1, 8) * tileRows;
    // Slab boundaries on whole panels, so that a tile is computed once.
    for (std::size_t r0 = w; r0 < order;) {
        const std::size_t r1 = std::min(order, (r0 / slab + 1) * slab);
        for (std::size_t li = w; li-- > 0;) entries(li, r0, r1);
        chargeWork(ws, static_cast<double>(r1 - r0) * static_cast<double>(slabTerms));
        r0 = r1;
    }
    for (std::size_t li = 0; li < w; ++li)
        for (std::size_t t = w; t < order; ++t) at(li, t) = at(t, li);

    for (std::size_t q1 = w; q1 > 0;) {
        const std::size_t q0 = (q1 - 1) / slab * slab;
        for (std::size_t li = q1; li-- > q0;) {
            entries(li, li + 1, q1);
            for (std::size_t k = li + 1; k < q1; ++k) at(li, k) = at(k, li);
            const double* f = factorColumn(li);
            const double d = f[0];
            const double reciprocal = 1.0 / d;
            double c = 1.0 / (d * d);
            auto diagonalTerms = [&](std::size_t first, std::size_t length, std::size_t b) __attribute__((always_inline)) {
                for (std::size_t j = 0; j < length; ++j) {
                    const double t = (at(first + j, li) * f[b + j]) * reciprocal;
                    c = c - t;
                }
            };
            if (!hasRuns(li)) {
                diagonalTerms(li + 1, termCount(li), 1);
            } else {
                std::size_t b = 1;
                for (std::int64_t k = runStart[li]; k < runStart[li + 1]; ++k) {
                    diagonalTerms(static_cast<std::size_t>(runSlot[k]), static_cast<std::size_t>(runLength[k]), b);
                    b += static_cast<std::size_t>(runLength[k]);
                }
            }
            at(li, li) = c;
            double* out = z + inverse.colStarts[s + static_cast<std::int32_t>(li)];
            for (std::size_t r = li; r < order; ++r) out[r - li] = at(r, li);
        }
        for (std::size_t li = q0; li-- > 0;) {
            entries(li, q0, q1);
            for (std::size_t k = q0; k < q1; ++k) at(li, k) = at(k, li);
        }
        chargeWork(ws, static_cast<double>(q1 - q0) * static_cast<double>(slabTerms));
        q1 = q0;
    }

    // This block, all of Z on s..e and T, serves the next supernode.
    for (std::size_t k = 0; k < ws.previousOrder; ++k) ws.slotInPrevious[ws.previousRows[k]] = -1;
    for (std::size_t li = 0; li < w; ++li) ws.previousRows[li] = s + static_cast<std::int32_t>(li);
    for (std::size_t t = 0; t < below.size(); ++t) ws.previousRows[w + t] = static_cast<std::int32_t>(below[t]);
    for (std::size_t k = 0; k < order; ++k) ws.slotInPrevious[ws.previousRows[k]] = static_cast<std::int32_t>(k);
    ws.previousOrder = order;
    std::swap(ws.block, ws.previousBlock);
}

void invertSupernodeBaseline(const CompressedColumns& factor, const ResultColumns& inverse, KernelWorkspace& ws,
                             std::int32_t s, std::int32_t e) {
    invertSupernodeBody(factor, inverse, ws, s, e);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx"))) void invertSupernodeAvx(const CompressedColumns& factor, const ResultColumns& inverse,
                                                       KernelWorkspace& ws, std::int32_t s, std::int32_t e) {
    invertSupernodeBody(factor, inverse, ws, s, e);
}
#endif

void invertSupernode(const CompressedColumns& factor, const ResultColumns& inverse, KernelWorkspace& ws, std::int32_t s,
                     std::int32_t e) {
#if defined(__x86_64__) || defined(__i386__)
    if (ws.target == VectorTarget::Avx) return invertSupernodeAvx(factor, inverse, ws, s, e);
#endif
    invertSupernodeBaseline(factor, inverse, ws, s, e);
}

// Whether an operation yields NaN is fixed by IEEE arithmetic, but the sign of a
// NaN that it makes is not: x86 makes 0xfff8…, arm64 0x7ff8…. Every NaN of the
// result becomes the one quiet NaN, so that results agree bit for bit everywhere.
void canonicalizeNaNs(std::span<double> values) {
    constexpr double quietNaN = std::numeric_limits<double>::quiet_NaN();
    for (double& v : values)
        if (v != v) v = quietNaN;
}

}  // namespace

VectorTarget detectVectorTarget() {
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx")) return VectorTarget::Avx;
#endif
    return VectorTarget::Baseline;
}

namespace {

// Whether supernode s..e goes through the dense block. Where L holds fewer rows
// than P, the block costs the gather of Z(T, T) whatever the terms, so the block
// must carry enough terms to pay for it; otherwise its columns go one by one.
bool worthABlock(const CompressedColumns& factor, std::span<const std::int64_t> p, std::int32_t s, std::int32_t e) {
    double terms = 0;
    bool sameRows = true;
    for (std::int32_t i = s; i <= e; ++i) {
        sameRows = sameRows && factor.colCount(i) == countOf(p, i);
        terms += static_cast<double>(countOf(p, i)) * static_cast<double>(factor.colCount(i) - 1);
    }
    const auto order = static_cast<double>(countOf(p, s));
    return sameRows || order * order <= 4 * terms;
}

KernelWorkspace makeWorkspace(const CompressedColumns& factor, std::span<const std::int64_t> p, const HostMemory& memory) {
    const auto n = static_cast<std::int32_t>(factor.n);
    KernelWorkspace ws;
    ws.slotInColumn = allocateArray<std::int32_t>(n, -1, memory);
    ws.slotInFactorColumn = allocateArray<std::int32_t>(n, -1, memory);
    ws.blockFirst = allocateArray<std::int32_t>(n, -1, memory);
    ws.target = detectVectorTarget();
    std::int64_t largest = 0;
    std::int64_t widest = 0;
    std::int64_t mostSlots = 0;
    for (std::int32_t e = n - 1; e >= 0;) {
        std::int32_t s = e;
        while (s > 0 && extendsSupernode(factor, p, s - 1)) --s;
        if (worthABlock(factor, p, s, e)) {
            ws.blockFirst[e] = s;
            largest = std::max(largest, countOf(p, s));
            widest = std::max<std::int64_t>(widest, e - s + 1);
            std::int64_t slots = 0;
            for (std::int32_t i = s; i <= e; ++i)
                if (factor.colCount(i) != countOf(p, i)) slots += factor.colCount(i) - 1;
            mostSlots = std::max(mostSlots, slots);
        }
        e = s - 1;
    }
    const std::int64_t blockSize = checkedMulAdd(static_cast<std::int64_t>(paddedOrder(static_cast<std::size_t>(largest))), largest);
    ws.block = allocateArray<double>(blockSize, 0.0, memory);
    ws.previousBlock = allocateArray<double>(blockSize, 0.0, memory);
    ws.slotInPrevious = allocateArray<std::int32_t>(n, -1, memory);
    ws.previousRows = allocateArray<std::int32_t>(largest, memory);
    ws.runStart = allocateArray<std::int64_t>(widest + 1, memory);
    ws.runSlot = allocateArray<std::int32_t>(mostSlots, memory);
    ws.runLength = allocateArray<std::int32_t>(mostSlots, memory);
    return ws;
}

}  // namespace

KernelWorkspace makeKernelWorkspace(const CompressedColumns& factor, std::span<const std::int64_t> inverseStarts,
                                    const HostMemory& memory) {
    return makeWorkspace(factor, inverseStarts, memory);
}

void computeSelectedInverse(const CompressedColumns& factor, const ResultColumns& inverse, KernelWorkspace& workspace) {
    workspace.untilPoll = pollInterval;
    for (auto e = static_cast<std::int32_t>(factor.n) - 1; e >= 0;) {
        const std::int32_t s = workspace.blockFirst[e];
        if (s >= 0) {
            invertSupernode(factor, inverse, workspace, s, e);
            e = s - 1;
        } else {
            invertColumn(factor, inverse, workspace, e);
            chargeWork(workspace, static_cast<double>(inverse.colCount(e)) * static_cast<double>(factor.colCount(e)));
            --e;
        }
    }
    canonicalizeNaNs(inverse.values);
}

}  // namespace kelmora
