// The composer of a supernode on one thread: its steps in order, or, for a
// single column whose block nobody reads, its entries straight from the
// previous block; and the question whether to stop.

#include "inverse/kernel_steps.hpp"

#include <algorithm>

#include "inverse/kernel_block.hpp"
#include "inverse/kernel_term.hpp"

namespace kelmora::kernel {

void checkStop(WorkArea& area) {
    if (area.abandoned && area.abandoned->load(std::memory_order_relaxed)) throw Abandoned();
    if (area.poll.requested()) {
        if (area.abandoned) area.abandoned->store(true, std::memory_order_relaxed);
        throw Interrupted();
    }
}

void writeResultRows(const CompressedColumns& rowsOf, const ResultColumns& inverse, std::int32_t s, std::int32_t e) {
    const std::int64_t begin = inverse.colStarts[s];
    const auto count = static_cast<std::size_t>(inverse.colStarts[e + 1] - begin);
    rowsOf.rowIndices.subspan(static_cast<std::size_t>(begin), count).visit([&](auto rows) {
        std::copy(rows.begin(), rows.end(), inverse.rowIndices.begin() + begin);
    });
}

namespace {

// Single columns up to this order, with no child reading their block, are
// computed straight from the previous block.
constexpr std::size_t directOrder = 16;

// A supernode of one column, whose Z(T, T) the previous block holds and whose
// own block no child reads: each entry straight from the previous block,
// without a block of its own; the same terms in the same order, so the same
// bits. L's rows, fRows, come in their stored width.
template <class Terms, class FactorRows>
void invertColumnFromPrevious(const CompressedColumns& factor, const ResultColumns& inverse, WorkArea& area,
                              const Supernode& node, FactorRows fRows) {
    const double* previous = area.cache.previous.block;
    const std::size_t previousOrder = area.cache.previous.order;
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
        const double fb = Terms::entry(f[b], reciprocal);
        for (std::size_t j = 0; j < count; ++j) Terms::subtract(z[j], column[rowAt[j]], fb, reciprocal);
    }
    double c = diagonalStart(d);
    for (std::size_t b = 1; b < m; ++b) {
        const std::size_t j = node.mixed ? static_cast<std::size_t>(area.slotOf[fRows[b]]) - 1 : b - 1;
        Terms::subtract(c, z[j], Terms::entry(f[b], reciprocal), reciprocal);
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
        withTerms(area.arithmetic, [&](auto terms) {
            factor.colRows(s).visit(
                [&](auto fRows) { invertColumnFromPrevious<decltype(terms)>(factor, inverse, area, node, fRows); });
        });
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

std::int32_t invertUnit(const KernelPlan& plan, const CompressedColumns& factor, const CompressedColumns* rowsOf,
                        const ResultColumns& inverse, WorkArea& area, std::int32_t e) {
    const std::int32_t s = plan.blockFirst[e] >= 0 ? plan.blockFirst[e] : e;
    if (rowsOf) writeResultRows(*rowsOf, inverse, s, e);
    if (plan.blockFirst[e] >= 0)
        invertSupernode(plan.target, factor, inverse, area, s, e);
    else
        invertColumn(factor, inverse, area, e);
    return s;
}

}  // namespace kelmora::kernel
