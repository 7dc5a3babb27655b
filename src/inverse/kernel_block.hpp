#pragma once
// How the kernel's dense blocks are laid out and read, and the small helpers
// that every step of a unit shares. Internal to the kernel.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>

#include "inverse/kernel_steps.hpp"

namespace kelmora::kernel {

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
// cache while all the columns that need it read it; whole panels, and at
// least two, so that a column's tiles go in pairs (wholeTiles) even in the
// largest blocks: in the scaled arithmetic a single tile's four sums wait on
// their subtractions, and two tiles took 11–12 % less time on the 3-D grids.
inline constexpr std::size_t maxSlabRows = 8 * tileRows;
inline std::size_t slabRows(std::size_t order) {
    return std::clamp<std::size_t>((16384 / order) / tileRows, 2, maxSlabRows / tileRows) * tileRows;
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

// The first k' ≥ k with rows[k'] ≥ g, by steps that double from k and then a
// binary search: a column of P may hold far more rows than the ones sought,
// which come in ascending order.
inline std::size_t seekRow(std::span<const std::int64_t> rows, std::size_t k, std::int64_t g) {
    std::size_t step = 1;
    while (k + step < rows.size() && rows[k + step] < g) {
        k += step;
        step *= 2;
    }
    const auto first = rows.begin() + static_cast<std::ptrdiff_t>(k);
    const auto last = rows.begin() + static_cast<std::ptrdiff_t>(std::min(k + step, rows.size()));
    return static_cast<std::size_t>(std::lower_bound(first, last, g) - rows.begin());
}

}  // namespace kelmora::kernel
