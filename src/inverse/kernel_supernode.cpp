// A supernode's set-up (its runs, slots and read columns, whether the
// previous block serves it), the gather of Z(T, T) from P, and its end.

#include <algorithm>

#include "inverse/kernel_block.hpp"

namespace kelmora::kernel {
namespace {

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

}  // namespace

bool previousHoldsBelow(const WorkArea& area, const Supernode& node) {
    const std::size_t belowCount = node.order - node.w;
    const auto held = [&](std::size_t t) { return area.cache.slotInPrevious[node.below[t]] >= 0; };
    const auto whole = [&](std::size_t t) {
        return area.cache.previous.whole[area.cache.slotInPrevious[node.below[t]]] != 0;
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

namespace {

// A thread's blocks get values as far as its supernodes reach, from the
// thread itself: their pages are touched by the thread that uses them, and
// only as far as it does. Both blocks, which trade places as supernodes end,
// then hold values in the first `doubles` entries, all a supernode of that
// order reads before it writes them.
void giveBlocksValues(WorkArea& area, std::size_t doubles) {
    std::size_t& from = *area.blockValues;
    if (from >= doubles) return;
    std::fill(area.block + from, area.block + doubles, 0.0);
    std::fill(area.cache.previous.block + from, area.cache.previous.block + doubles, 0.0);
    from = doubles;
}

}  // namespace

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
    if (area.blockValues) giveBlocksValues(area, blockDoubles(node.order));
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
    for (std::size_t li = 0; li < node.w; ++li) cache.previous.rows[li] = node.s + static_cast<std::int32_t>(li);
    for (std::size_t t = 0; t < node.order - node.w; ++t)
        cache.previous.rows[node.w + t] = static_cast<std::int32_t>(node.below[t]);
    cache.previous.order = node.order;
    markPreviousRows(cache);
    std::fill(area.wholeColumn, area.wholeColumn + (node.partial ? node.w : node.order), std::uint8_t{1});
    std::swap(area.block, cache.previous.block);
    std::swap(area.wholeColumn, cache.previous.whole);
}

}  // namespace kelmora::kernel
