#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "cholmod_factor.hpp"
#include "dense_reference.hpp"
#include "kernel_call.hpp"
#include "same_bits.hpp"

using kelmora::testing::OwnedColumns;

using kelmora::testing::bitsOf;

namespace {

// A lower factor given column by column as (row, value) lists, diagonal first.
OwnedColumns factorOf(std::int64_t n, const std::vector<std::vector<std::pair<std::int64_t, double>>>& cols) {
    OwnedColumns l;
    l.n = n;
    l.colStarts.push_back(0);
    for (const auto& col : cols) {
        for (const auto& [r, v] : col) {
            l.rowIndices.push_back(r);
            l.values.push_back(v);
        }
        l.colStarts.push_back(static_cast<std::int64_t>(l.rowIndices.size()));
    }
    return l;
}

// The pattern of ascending 1-based linear indices, as compressed columns.
OwnedColumns patternOf(std::int64_t n, const std::vector<std::int64_t>& linear) {
    OwnedColumns p;
    p.n = n;
    p.colStarts.assign(n + 1, 0);
    for (const std::int64_t v : linear) {
        ++p.colStarts[(v - 1) / n + 1];
        p.rowIndices.push_back((v - 1) % n);
    }
    for (std::int64_t c = 0; c < n; ++c) p.colStarts[c + 1] += p.colStarts[c];
    p.values.assign(linear.size(), 0.0);
    return p;
}

// Z on the factor's own pattern, the slots of Z holding `initial` before the call.
std::vector<double> onOwnPattern(const OwnedColumns& l, double initial = 1.0) {
    return kelmora::testing::kernelOnPattern(l, l, std::nullopt, initial);
}

struct ExactCase {
    const char* name;
    OwnedColumns factor;
    std::vector<std::int64_t> closed;  // empty: the factor's own pattern
    std::vector<double> expected;      // compared bit for bit
};

void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }

class KernelExactBits : public ::testing::TestWithParam<ExactCase> {};

TEST_P(KernelExactBits, MatchesTheRecursionBitForBit) {
    const ExactCase& e = GetParam();
    const OwnedColumns pattern = e.closed.empty() ? e.factor : patternOf(e.factor.n, e.closed);
    EXPECT_EQ(bitsOf(kelmora::testing::kernelOnPattern(e.factor, pattern)), bitsOf(e.expected));
}

const double inf = std::numeric_limits<double>::infinity();

// A table, one case to a row, as written.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    HandComputed, KernelExactBits,
    ::testing::Values(
        ExactCase{"OrderOne", factorOf(1, {{{0, 3.0}}}), {}, {1.0 / 9.0}},
        // The inverse of [[4, 2], [2, 5]].
        ExactCase{"TwoByTwo", factorOf(2, {{{0, 2.0}, {1, 1.0}}, {{1, 2.0}}}), {}, {0.3125, -0.125, 0.25}},
        // A quotient by d is a product with the rounded 1/d: −5/3 comes out one
        // unit in the last place off the correctly rounded value.
        ExactCase{"Reciprocal", factorOf(2, {{{0, 3.0}, {1, 5.0}}, {{1, 1.0}}}), {},
                  {2.8888888888888884, -1.6666666666666665, 1.0}},
        // Each term is rounded on its own. Z(0,0) = 1/9 − (−2/3·2)·(1/3) gives
        // 0.5555555555555556; were the multiply and the subtraction fused, it
        // would give 0.5555555555555555. Checked by building this test once with
        // -ffp-contract=fast -mfma, where it fails.
        ExactCase{"NoFusedMultiplySubtract", factorOf(2, {{{0, 3.0}, {1, 2.0}}, {{1, 1.0}}}), {},
                  {0.5555555555555556, -0.6666666666666666, 1.0}},
        // A position that no row of L pairs with is exactly zero.
        ExactCase{"DiagonalFactorExtraPosition", factorOf(3, {{{0, 2.0}}, {{1, 4.0}}, {{2, 0.5}}}),
                  {1, 3, 5, 9}, {0.25, 0.0, 0.0625, 4.0}},
        // A zero diagonal runs its IEEE course and the call returns.
        ExactCase{"ZeroDiagonal", factorOf(2, {{{0, 0.0}, {1, 1.0}}, {{1, 2.0}}}), {}, {inf, -inf, 0.25}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(Kernel, NegativeDiagonalFlipsTheSignsOfItsColumn) {
    const OwnedColumns l = kelmora::testing::choleskyFactor(kelmora::testing::randomSpd(40, 3, 7));
    OwnedColumns flipped = l;
    std::vector<bool> negated(l.n);
    for (std::int64_t c = 0; c < l.n; c += 3) {
        negated[c] = true;
        for (std::int64_t p = l.colStarts[c]; p < l.colStarts[c + 1]; ++p) flipped.values[p] = -flipped.values[p];
    }
    // Negating a whole column of L leaves L·Lᵀ, and so Z, unchanged.
    const auto z = onOwnPattern(l);
    const auto zf = onOwnPattern(flipped);
    ASSERT_EQ(z.size(), zf.size());
    for (std::size_t k = 0; k < z.size(); ++k) EXPECT_NEAR(zf[k], z[k], 1e-12 * std::abs(z[k]) + 1e-15);
    // With the diagonal of column 0 alone negated, that column's entries below
    // the diagonal change sign and nothing else does, bit for bit.
    OwnedColumns diagOnly = l;
    diagOnly.values[0] = -diagOnly.values[0];
    OwnedColumns signsFlipped = l;
    for (std::int64_t p = 1; p < l.colStarts[1]; ++p) signsFlipped.values[p] = -signsFlipped.values[p];
    const auto a = onOwnPattern(diagOnly);
    const auto b = onOwnPattern(l);
    for (std::int64_t p = 0; p < l.nnz(); ++p) {
        const bool belowInColumn0 = p > 0 && p < l.colStarts[1];
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a[p]), std::bit_cast<std::uint64_t>(belowInColumn0 ? -b[p] : b[p]))
            << "entry " << p;
    }
}

TEST(Kernel, EarlierContentsOfTheValuesDoNotMatter) {
    const OwnedColumns l = kelmora::testing::choleskyFactor(kelmora::testing::gridLaplacian2d(9, 7));
    EXPECT_EQ(bitsOf(onOwnPattern(l, 1.0)), bitsOf(onOwnPattern(l, std::numeric_limits<double>::quiet_NaN())));
    EXPECT_EQ(bitsOf(onOwnPattern(l, 1.0)), bitsOf(onOwnPattern(l, -1e300)));
}

class KernelAgainstDenseInverse : public ::testing::TestWithParam<kelmora::testing::NamedMatrix> {};

TEST_P(KernelAgainstDenseInverse, OnTheFactorsOwnPattern) {
    // A Cholesky factor's own pattern is closed, so it serves as P directly.
    const OwnedColumns l = kelmora::testing::choleskyFactor(GetParam().a, GetParam().ordering);
    const auto dense = kelmora::testing::denseInverseOfFactor(l);
    double scale = 0;
    for (double v : dense) scale = std::max(scale, std::abs(v));
    for (const kelmora::Arithmetic arithmetic : {kelmora::Arithmetic::Exact, kelmora::Arithmetic::Scaled}) {
        const auto z = kelmora::testing::kernelOnPattern(l, l, std::nullopt, 1.0, {}, arithmetic);
        for (std::int64_t c = 0; c < l.n; ++c)
            for (std::int64_t p = l.colStarts[c]; p < l.colStarts[c + 1]; ++p)
                ASSERT_NEAR(z[p], dense[c * l.n + l.rowIndices[p]], 1e-10 * scale)
                    << "row " << l.rowIndices[p] << " column " << c << ", arithmetic " << static_cast<int>(arithmetic);
    }
}

using kelmora::testing::Ordering;
// A table, one case to a row, as written.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cholmod, KernelAgainstDenseInverse,
    ::testing::Values(kelmora::testing::NamedMatrix{"Grid2dAmd", kelmora::testing::gridLaplacian2d(15, 13), Ordering::Amd},
                      kelmora::testing::NamedMatrix{"Grid2dNatural", kelmora::testing::gridLaplacian2d(11, 11), Ordering::Natural},
                      kelmora::testing::NamedMatrix{"Grid3dAmd", kelmora::testing::gridLaplacian3d(6, 5, 7), Ordering::Amd},
                      kelmora::testing::NamedMatrix{"Grid3dMetis", kelmora::testing::gridLaplacian3d(7, 7, 7), Ordering::Metis},
                      kelmora::testing::NamedMatrix{"RandomSparse", kelmora::testing::randomSpd(220, 3, 11), Ordering::Amd},
                      kelmora::testing::NamedMatrix{"RandomDenser", kelmora::testing::randomSpd(120, 12, 5), Ordering::Amd}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
