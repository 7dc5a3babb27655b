// A column of Z on its own, for the columns that go through no dense block.

#include "inverse/kernel_block.hpp"
#include "inverse/kernel_term.hpp"

namespace kelmora::kernel {
namespace {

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
template <class Terms, class FactorRows>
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
        const double fb = Terms::entry(f[b], reciprocal);
        for (std::size_t k = 0; k < gRows.size(); ++k) {
            const std::int32_t j = slotOf[gRows[k]];
            if (j < 0) continue;
            Terms::subtract(out[j], zg[k], fb, reciprocal);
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
            Terms::subtract(c, zr[k], Terms::entry(f[b], reciprocal), reciprocal);
        }
        out[j] = c;
    }
    double c = diagonalStart(d);
    for (std::size_t b = 1; b < m; ++b)
        Terms::subtract(c, out[slotOf[fRows[b]]], Terms::entry(f[b], reciprocal), reciprocal);
    out[0] = c;
    for (std::size_t j = 0; j < count; ++j) out[j] = resultValue(out[j]);

    for (std::size_t j = 1; j < count; ++j) slotOf[rows[j]] = -1;
    chargeWork(area, static_cast<double>(count) * static_cast<double>(m));
}

}  // namespace

void invertColumn(const CompressedColumns& factor, const ResultColumns& inverse, WorkArea& area, std::int32_t i) {
    withTerms(area.arithmetic, [&](auto terms) {
        factor.colRows(i).visit(
            [&](auto fRows) { invertColumnBody<decltype(terms)>(factor, inverse, area, i, fRows); });
    });
}

}  // namespace kelmora::kernel
