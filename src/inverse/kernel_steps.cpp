#include "inverse/kernel_steps.hpp"
#include "inverse/kernel_term.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

namespace kelmora::kernel {
namespace {

// The vector helpers below are always inlined, so no call passes a vector and
// the ABI note about 32-byte vectors without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

// Where local row r of a block of this order starts: its entry in column c
// lies c · tileRows further on.
[[gnu::always_inline]] inline std::size_t rowOffset(std::size_t order, std::size_t r) {
    return (r / tileRows) * tileRows * order + r % tileRows;
}

// Z(max(r,c), min(r,c)) at local row r and column c of a block of this order; a
// panel's 16 rows of one column are consecutive.
[[gnu::always_inline]] inline double& at(double* block, std::size_t order, std::size_t r, std::size_t c) {
    return block[rowOffset(order, r) + c * tileRows];
}

[[gnu::always_inline]] inline const double* factorColumn(const CompressedColumns& factor, const Supernode& node,
                                                         std::size_t local) {
    return factor.values.data() + factor.colStarts[node.s + static_cast<std::int32_t>(local)];
}

[[gnu::always_inline]] inline std::size_t termCount(const CompressedColumns& factor, const Supernode& node,
                                                    std::size_t local) {
    return static_cast<std::size_t>(factor.colCount(node.s + static_cast<std::int32_t>(local)) - 1);
}

// Column li holds in L every row of the block from li down, so its terms read
// the slots li + 1.. in turn.
[[gnu::always_inline]] inline bool holdsBlockRows(const CompressedColumns& factor, const Supernode& node,
                                                  std::size_t li) {
    return factor.colCount(node.s + static_cast<std::int32_t>(li)) == static_cast<std::int64_t>(node.order - li);
}

// Rows of a slab: small enough that the slab's part of every column stays in
// cache while all the columns that need it read it; whole panels.
constexpr std::size_t maxSlabRows = 8 * tileRows;
std::size_t slabRows(std::size_t order) {
    return std::clamp<std::size_t>((16384 / order) / tileRows, 1, maxSlabRows / tileRows) * tileRows;
}

// An entry as the result holds it. Whether an operation yields NaN is fixed by
// IEEE arithmetic, but the sign of a NaN that it makes is not: x86 makes
// 0xfff8…, arm64 0x7ff8…. Every NaN goes into the result as the one quiet NaN,
// so that results agree bit for bit everywhere; done as each entry is stored,
// by whichever thread stores it, rather than in a pass over the result after.
// Later terms that read it back are NaN all the same.
[[gnu::always_inline]] inline double resultValue(double v) {
    return v != v ? std::numeric_limits<double>::quiet_NaN() : v;
}

// The local row of row g of the block: s..e first, then T's rows by their slots.
[[gnu::always_inline]] inline std::int32_t localSlot(const WorkArea& area, const Supernode& node, std::int64_t g) {
    return g <= node.e ? static_cast<std::int32_t>(g - node.s) : area.slotOf[g];
}

// The dense tiles, compiled for the baseline target and, on x86, again for
// AVX; rowsBelow and diagonalRows choose the copy at run time.
namespace baseline {
#include "inverse/kernel_tiles.inc"
}  // namespace baseline

#if defined(__x86_64__) || defined(__i386__)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx")
#endif
namespace avx {
#include "inverse/kernel_tiles.inc"
}  // namespace avx
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

// The length of the run of consecutive local slots that starts at L's row k
// of the column, `rows`, whose slot is `first`: L's rows ascend and are rows
// of the block, so their slots rise by at least one from row to row, and rows
// k..k + n − 1 form a run exactly when the last one's slot is n − 1 above
// `first`. Short runs (requested positions and their fill) are walked row by
// row; a longer one (a wide supernode's columns hold thousands of rows in a
// few runs) is measured by doubling steps and then halving them.
std::size_t runLengthFrom(const WorkArea& area, const Supernode& node, RowIndices rows, std::size_t k,
                          std::int32_t first) {
    constexpr std::size_t walked = 8;
    const auto continues = [&](std::size_t n) {
        return k + n - 1 < rows.size() &&
               localSlot(area, node, rows[k + n - 1]) == first + static_cast<std::int32_t>(n - 1);
    };
    std::size_t good = 1;
    while (good < walked && continues(good + 1)) ++good;
    if (good < walked) return good;
    std::size_t bad = good + 1;
    for (std::size_t step = 1; continues(good + step); step *= 2) {
        good += step;
        bad = good + 2 * step;
    }
    bad = std::min(bad, rows.size() - k + 1);
    while (bad - good > 1) {
        const std::size_t middle = good + (bad - good) / 2;
        (continues(middle) ? good : bad) = middle;
    }
    return good;
}

// L's rows below the diagonal as runs of consecutive local slots, for the
// columns where L holds fewer rows than the block (requested positions and
// their fill, or the rows that a supernode taken in lacks); in the others L's
// rows are the block's rows li + 1.. themselves.
void buildRuns(const CompressedColumns& factor, WorkArea& area, const Supernode& node) {
    std::int64_t runs = 0;
    for (std::size_t li = 0; li < node.w; ++li) {
        area.runStart[li] = runs;
        if (holdsBlockRows(factor, node, li)) continue;
        const RowIndices rows = factor.colRows(node.s + static_cast<std::int32_t>(li));
        for (std::size_t k = 1; k < rows.size();) {
            const std::int32_t first = localSlot(area, node, rows[k]);
            const std::size_t length = runLengthFrom(area, node, rows, k, first);
            area.runSlot[runs] = first;
            area.runLength[runs++] = static_cast<std::int32_t>(length);
            k += length;
        }
    }
    area.runStart[node.w] = runs;
}

void setSlots(WorkArea& area, const Supernode& node) {
    for (std::size_t t = 0; t < node.order - node.w; ++t)
        area.slotOf[node.below[t]] = static_cast<std::int32_t>(node.w + t);
}

// The rows of T that some column's terms read: L's rows below the supernode,
// from the columns' runs of slots. A column whose rows are all of the block's
// below its diagonal has no runs, and it reads every row of T.
void findReadColumns(const CompressedColumns& factor, WorkArea& area, Supernode& node) {
    std::uint8_t* read = area.wholeColumn;
    std::fill(read + node.w, read + node.order, std::uint8_t{0});
    for (std::size_t li = 0; li < node.w; ++li) {
        if (holdsBlockRows(factor, node, li)) {
            std::fill(read + node.w, read + node.order, std::uint8_t{1});
            break;
        }
        for (std::int64_t k = area.runStart[li]; k < area.runStart[li + 1]; ++k) {
            const auto first = static_cast<std::size_t>(area.runSlot[k]);
            const std::size_t end = first + static_cast<std::size_t>(area.runLength[k]);
            if (end > node.w) std::fill(read + std::max(first, node.w), read + end, std::uint8_t{1});
        }
    }
    std::size_t count = 0;
    for (std::size_t k = node.w; k < node.order; ++k)
        if (area.wholeColumn[k]) area.readSlots[count++] = static_cast<std::int32_t>(k);
    node.partial = count < node.order - node.w;
    node.reads = area.readSlots;
    node.readCount = count;
}

// Whether the previous block holds all of Z(T, T) that this supernode reads:
// T's rows, in whole columns where the terms read them.
bool previousHoldsBelow(const WorkArea& area, const Supernode& node) {
    const std::size_t belowCount = node.order - node.w;
    const auto held = [&](std::size_t t) { return area.cache.slotInPrevious[node.below[t]] >= 0; };
    const auto whole = [&](std::size_t t) {
        return area.cache.previousWhole[area.cache.slotInPrevious[node.below[t]]] != 0;
    };
    for (std::size_t t = 0; t < belowCount; ++t)
        if (!held(t)) return false;
    if (node.partial) {
        for (std::size_t q = 0; q < node.readCount; ++q)
            if (!whole(static_cast<std::size_t>(node.reads[q]) - node.w)) return false;
        return true;
    }
    for (std::size_t t = 0; t < belowCount; ++t)
        if (!whole(t)) return false;
    return true;
}

}  // namespace

void checkStop(WorkArea& area) {
    if (area.abandoned && area.abandoned->load(std::memory_order_relaxed)) throw Abandoned();
    if (area.stopRequested && *area.stopRequested && (*area.stopRequested)()) {
        if (area.abandoned) area.abandoned->store(true, std::memory_order_relaxed);
        throw Interrupted();
    }
}

namespace {

// The first k' ≥ k with rows[k'] ≥ g, by steps that double from k and then a
// binary search: a column of P may hold far more rows than the ones sought,
// which come in ascending order.
std::size_t seekRow(std::span<const std::int64_t> rows, std::size_t k, std::int64_t g) {
    std::size_t step = 1;
    while (k + step < rows.size() && rows[k + step] < g) {
        k += step;
        step *= 2;
    }
    const auto first = rows.begin() + static_cast<std::ptrdiff_t>(k);
    const auto last = rows.begin() + static_cast<std::ptrdiff_t>(std::min(k + step, rows.size()));
    return static_cast<std::size_t>(std::lower_bound(first, last, g) - rows.begin());
}

// A single column of P that holds rows L's column lacks (requested positions
// and their fill), a whole column of Z at a time. Every entry still receives
// its terms one by one in ascending order of g, so its sequence of roundings is
// the recursion's own:
//   1. for each g of S(i) ascending, the terms with g ≤ r, whose Z(r, g) stand in
//      column g of P: one walk down that column serves every row r at once;
//   2. for each row r, the terms with g > r, whose Z(g, r) stand in column r,
//      each sought there from the one before (the column may be far longer);
//   3. the diagonal, from the finished entries below it;
// then its NaNs become the one quiet NaN of the result.
// L's rows of column i, fRows, come in their stored width.
template <class FactorRows>
void invertColumnBody(const CompressedColumns& factor, const ResultColumns& inverse, WorkArea& area, std::int32_t i,
                      FactorRows fRows) {
    std::int32_t* slotOf = area.slotOf;
    double* z = inverse.values.data();
    const double* f = factor.values.data() + factor.colStarts[i];
    const double d = f[0];
    const double reciprocal = reciprocalOf(d);
    const std::span<const std::int64_t> rows = inverse.colRows(i);
    double* out = z + inverse.colStarts[i];
    const std::size_t count = rows.size();
    const std::size_t m = fRows.size();

    for (std::size_t j = 1; j < count; ++j) {
        slotOf[rows[j]] = static_cast<std::int32_t>(j);
        out[j] = 0.0;
    }

    for (std::size_t b = 1; b < m; ++b) {
        const std::int64_t g = fRows[b];
        const std::span<const std::int64_t> gRows = inverse.colRows(g);
        const double* zg = z + inverse.colStarts[g];
        for (std::size_t k = 0; k < gRows.size(); ++k) {
            const std::int32_t j = slotOf[gRows[k]];
            if (j < 0) continue;
            out[j] = lessTerm(out[j], zg[k], f[b], reciprocal);
        }
    }
    std::size_t firstAbove = 1;  // L's first slot below rows[j]
    for (std::size_t j = 1; j < count; ++j) {
        const std::int64_t r = rows[j];
        while (firstAbove < m && fRows[firstAbove] <= r) ++firstAbove;
        const std::span<const std::int64_t> rRows = inverse.colRows(r);
        const double* zr = z + inverse.colStarts[r];
        double c = out[j];
        std::size_t k = 1;
        for (std::size_t b = firstAbove; b < m && k < rRows.size(); ++b) {
            k = seekRow(rRows, k, fRows[b]);
            if (k == rRows.size() || rRows[k] != fRows[b]) continue;
            c = lessTerm(c, zr[k], f[b], reciprocal);
        }
        out[j] = c;
    }
    double c = diagonalStart(d);
    for (std::size_t b = 1; b < m; ++b) c = lessTerm(c, out[slotOf[fRows[b]]], f[b], reciprocal);
    out[0] = c;
    for (std::size_t j = 0; j < count; ++j) out[j] = resultValue(out[j]);

    for (std::size_t j = 1; j < count; ++j) slotOf[rows[j]] = -1;
    chargeWork(area, static_cast<double>(count) * static_cast<double>(m));
}

}  // namespace

void invertColumn(const CompressedColumns& factor, const ResultColumns& inverse, WorkArea& area, std::int32_t i) {
    factor.colRows(i).visit([&](auto fRows) { invertColumnBody(factor, inverse, area, i, fRows); });
}

// Columns s..e whose rows in P nest, so that column i holds i and the rows of
// column i + 1, or nearly so: a supernode that took in the ones below it
// computes their columns on all the block's rows, P's among them. Z on
// (s..e) ∪ T is held densely in the block, so that each term g of a column
// updates many entries of the column in one vector operation. Every entry
// still receives its terms in ascending g, one rounding at a time; the terms of
// column i are L's rows of column i, all of them rows of the block, by closure.
Supernode beginSupernode(const CompressedColumns& factor, const ResultColumns& inverse, WorkArea& area, std::int32_t s,
                         std::int32_t e, bool shared) {
    Supernode node;
    node.s = s;
    node.e = e;
    node.w = static_cast<std::size_t>(e - s) + 1;
    node.order = static_cast<std::size_t>(supernodeOrder(inverse.colStarts, s, e));
    node.below = inverse.colRows(e).data() + 1;
    node.block = area.block;
    node.shared = shared;
    for (std::size_t li = 0; li < node.w; ++li) {
        node.mixed = node.mixed || !holdsBlockRows(factor, node, li);
        node.rowTerms += static_cast<double>(termCount(factor, node, li));
    }
    if (node.mixed) {
        setSlots(area, node);
        buildRuns(factor, area, node);
        findReadColumns(factor, area, node);
    }
    node.fromPrevious = previousHoldsBelow(area, node);
    node.slotted = node.mixed || !node.fromPrevious;
    if (node.slotted && !node.mixed) setSlots(area, node);
    return node;
}

namespace {

// A column of P below the supernode, cut after T's last row: its rows further
// down, often most of them, are not T's.
std::span<const std::int64_t> upToLastOfT(std::span<const std::int64_t> rows, const Supernode& node) {
    const std::int64_t last = node.below[node.order - node.w - 1];
    return rows.first(static_cast<std::size_t>(std::upper_bound(rows.begin(), rows.end(), last) - rows.begin()));
}

// Row lt of the read columns above the diagonal and, where column lt is read,
// column lt below it, of a partial block: the walk down column lt of P when it
// is read, a search for the read rows in it otherwise.
void gatherPartial(const ResultColumns& inverse, const WorkArea& area, const Supernode& node, std::size_t b0,
                   std::size_t b1) {
    const double* z = inverse.values.data();
    const std::int32_t* reads = node.reads;
    const std::int32_t* readsEnd = node.reads + node.readCount;
    const std::int32_t* later = std::upper_bound(reads, readsEnd, static_cast<std::int32_t>(node.w + b0));
    for (std::size_t t = b0; t < b1; ++t) {
        const std::size_t lt = node.w + t;
        while (later < readsEnd && static_cast<std::size_t>(*later) <= lt) ++later;
        const double* zc = z + inverse.colStarts[node.below[t]];
        if (area.wholeColumn[lt]) {
            const std::span<const std::int64_t> rows = upToLastOfT(inverse.colRows(node.below[t]), node);
            for (std::size_t k = 0; k < rows.size(); ++k) {
                const std::int32_t lr = area.slotOf[rows[k]];
                if (lr < 0) continue;
                const auto r = static_cast<std::size_t>(lr);
                at(node.block, node.order, r, lt) = zc[k];
                if (area.wholeColumn[r]) at(node.block, node.order, lt, r) = zc[k];
            }
            continue;
        }
        if (later == readsEnd) continue;
        // The seeks stop at the last read row, so the column needs no cut.
        const std::span<const std::int64_t> rows = inverse.colRows(node.below[t]);
        std::size_t k = 1;
        for (const std::int32_t* q = later; q < readsEnd && k < rows.size(); ++q) {
            const std::int64_t g = node.below[static_cast<std::size_t>(*q) - node.w];
            k = seekRow(rows, k, g);
            if (k < rows.size() && rows[k] == g) at(node.block, node.order, lt, static_cast<std::size_t>(*q)) = zc[k];
        }
    }
}

}  // namespace

void gatherBelow(const ResultColumns& inverse, const WorkArea& area, const Supernode& node, std::size_t b0,
                 std::size_t b1) {
    if (node.partial) return gatherPartial(inverse, area, node, b0, b1);
    const std::size_t w = node.w;
    const double* z = inverse.values.data();
    for (std::size_t t = b0; t < b1; ++t) {
        const std::span<const std::int64_t> rows = upToLastOfT(inverse.colRows(node.below[t]), node);
        const double* zc = z + inverse.colStarts[node.below[t]];
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const std::int32_t lr = area.slotOf[rows[k]];
            if (lr < 0) continue;
            at(node.block, node.order, static_cast<std::size_t>(lr), w + t) = zc[k];
        }
    }
}

void rowsBelow(VectorTarget target, const CompressedColumns& factor, WorkArea& area, const Supernode& node,
               std::size_t r0, std::size_t r1, const Progress* reported) {
#if defined(__x86_64__) || defined(__i386__)
    if (target == VectorTarget::Avx) return avx::rowsBelowBody(factor, area, node, r0, r1, reported);
#endif
    (void)target;
    baseline::rowsBelowBody(factor, area, node, r0, r1, reported);
}

void diagonalRows(VectorTarget target, const CompressedColumns& factor, const ResultColumns& inverse, WorkArea& area,
                  const Supernode& node, std::size_t q0, std::size_t q1, const Wavefront* wavefront) {
#if defined(__x86_64__) || defined(__i386__)
    if (target == VectorTarget::Avx) return avx::diagonalRowsBody(factor, inverse, area, node, q0, q1, wavefront);
#endif
    (void)target;
    baseline::diagonalRowsBody(factor, inverse, area, node, q0, q1, wavefront);
}

void forgetSlots(WorkArea& area, const Supernode& node) {
    if (node.slotted)
        for (std::size_t t = 0; t < node.order - node.w; ++t) area.slotOf[node.below[t]] = -1;
}

// This block, all of Z on s..e and T, serves the next supernode of the area,
// usually a child, which finds its own Z(T, T) there.
void endSupernode(WorkArea& area, const Supernode& node) {
    forgetSlots(area, node);
    BlockCache& cache = area.cache;
    forgetPreviousRows(cache);
    for (std::size_t li = 0; li < node.w; ++li) cache.previousRows[li] = node.s + static_cast<std::int32_t>(li);
    for (std::size_t t = 0; t < node.order - node.w; ++t)
        cache.previousRows[node.w + t] = static_cast<std::int32_t>(node.below[t]);
    cache.previousOrder = node.order;
    markPreviousRows(cache);
    std::fill(area.wholeColumn, area.wholeColumn + (node.partial ? node.w : node.order), std::uint8_t{1});
    std::swap(area.block, cache.previousBlock);
    std::swap(area.wholeColumn, cache.previousWhole);
}

namespace {

// Single columns up to this order, with no child reading their block, are
// computed straight from the previous block.
constexpr std::size_t directOrder = 16;

// A supernode of one column, whose Z(T, T) the previous block holds and whose
// own block no child reads: each entry straight from the previous block,
// without a block of its own; the same terms in the same order, so the same
// bits. L's rows, fRows, come in their stored width.
template <class FactorRows>
void invertColumnFromPrevious(const CompressedColumns& factor, const ResultColumns& inverse, WorkArea& area,
                              const Supernode& node, FactorRows fRows) {
    const double* previous = area.cache.previousBlock;
    const std::size_t previousOrder = area.cache.previousOrder;
    const std::size_t count = node.order - 1;
    const std::size_t m = fRows.size();
    const double* f = factor.values.data() + factor.colStarts[node.s];
    const double d = f[0];
    const double reciprocal = reciprocalOf(d);
    std::size_t rowAt[directOrder];
    double z[directOrder];
    for (std::size_t j = 0; j < count; ++j) {
        const auto r = static_cast<std::size_t>(area.cache.slotInPrevious[node.below[j]]);
        rowAt[j] = (r / tileRows) * tileRows * previousOrder + r % tileRows;
        z[j] = 0.0;
    }
    for (std::size_t b = 1; b < m; ++b) {
        const auto c = static_cast<std::size_t>(area.cache.slotInPrevious[fRows[b]]);
        const double* column = previous + c * tileRows;
        for (std::size_t j = 0; j < count; ++j) {
            z[j] = lessTerm(z[j], column[rowAt[j]], f[b], reciprocal);
        }
    }
    double c = diagonalStart(d);
    for (std::size_t b = 1; b < m; ++b) {
        const std::size_t j = node.mixed ? static_cast<std::size_t>(area.slotOf[fRows[b]]) - 1 : b - 1;
        c = lessTerm(c, z[j], f[b], reciprocal);
    }
    double* out = inverse.values.data() + inverse.colStarts[node.s];
    out[0] = resultValue(c);
    for (std::size_t j = 0; j < count; ++j) out[j + 1] = resultValue(z[j]);
    chargeWork(area, static_cast<double>(node.order) * node.rowTerms);
}

}  // namespace

//   1. Gather Z(T, T)'s lower triangle from P, unless the previous supernode's
//      block holds Z(T, T) (the previous supernode is this one's parent) or a
//      kept one does (the parent's, for its later children). A partial block
//      gathers only the columns that the terms read, both halves.
//   2. The entries of T in every column of the supernode, slab by slab of rows:
//      they need only Z(T, T) and the entries of T of the later columns. Each
//      slab first completes its rows of Z(T, T): from the previous block, or
//      above the diagonal from the gathered lower triangle.
//   3. The entries of s..e and the diagonals, again slab by slab from the bottom.
// Then the block becomes the area's previous one, and is kept when several
// child supernodes will read it. A block that no child reads leaves the
// previous one in place, for the siblings; a single column of small order
// whose block no child reads skips the block altogether.
void invertSupernode(VectorTarget target, const CompressedColumns& factor, const ResultColumns& inverse, WorkArea& area,
                     std::int32_t s, std::int32_t e) {
    if (factor.colCount(e) > 1) noteChildStarting(area.cache, factor.colRows(e)[1]);
    Supernode node = beginSupernode(factor, inverse, area, s, e, false);
    KeptBlock* kept =
        node.fromPrevious ? nullptr : takeKeptBlock(area.cache, [&] { return previousHoldsBelow(area, node); });
    if (kept) node.fromPrevious = true;
    const bool readLater = readByChildren(area.cache, s, e);
    if (node.w == 1 && node.order <= directOrder && node.fromPrevious && !readLater) {
        factor.colRows(s).visit([&](auto fRows) { invertColumnFromPrevious(factor, inverse, area, node, fRows); });
        if (kept) swapPrevious(area.cache, *kept);
        forgetSlots(area, node);
        return;
    }
    if (!node.fromPrevious) gatherBelow(inverse, area, node, 0, node.order - node.w);
    rowsBelow(target, factor, area, node, node.w, node.order, nullptr);
    if (kept) swapPrevious(area.cache, *kept);
    const std::size_t slab = slabRows(node.order);
    for (std::size_t q1 = node.w; q1 > 0;) {
        const std::size_t q0 = (q1 - 1) / slab * slab;
        diagonalRows(target, factor, inverse, area, node, q0, q1, nullptr);
        q1 = q0;
    }
    if (readLater) {
        keepPrevious(area.cache);
        endSupernode(area, node);
        countChildrenToCome(area.cache, s, e, node.order);
    } else {
        forgetSlots(area, node);
    }
}

}  // namespace kelmora::kernel
