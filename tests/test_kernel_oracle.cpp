// The module's kernel against the entry-by-entry recursion, bit for bit, on real
// factors and on closed patterns whose requested positions break supernodes
// apart, for every vector target this processor runs.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "cholmod_factor.hpp"
#include "closure/close_pattern.hpp"
#include "dense_reference.hpp"
#include "driver/pipeline_steps.hpp"
#include "driver_call.hpp"
#include "inverse/selected_inverse.hpp"
#include "reference_kernel.hpp"

using kelmora::testing::NamedMatrix;
using kelmora::testing::OwnedColumns;

namespace {

class KernelAgainstOracle : public ::testing::TestWithParam<kelmora::testing::NamedMatrix> {};

TEST_P(KernelAgainstOracle, SameBitsOnEveryTargetWithAndWithoutRequests) {
    const OwnedColumns l = kelmora::testing::choleskyFactor(GetParam().a, GetParam().ordering);
    const auto view = kelmora::testing::viewOf(l);
    const auto n = static_cast<std::int32_t>(l.n);
    const std::vector<std::int64_t> factorLinear = kelmora::listFactorEntries(view);
    std::vector<double> factorValues = l.values;
    const auto factor = kelmora::buildSparsePattern(factorLinear, factorValues, n);

    std::vector<kelmora::VectorTarget> targets{kelmora::VectorTarget::Baseline};
    if (kelmora::detectVectorTarget() == kelmora::VectorTarget::Avx) targets.push_back(kelmora::VectorTarget::Avx);

    std::mt19937_64 rng(31);
    for (int requests : {0, 3, 40}) {
        std::vector<std::int64_t> requested;
        for (int k = 0; k < requests; ++k) {
            const std::int64_t a = rng() % l.n, b = rng() % l.n;
            requested.push_back(std::min(a, b) * l.n + std::max(a, b) + 1);
        }
        std::vector<std::int64_t> closed;
        kelmora::closePatternBitmap(factor, requested, closed);

        std::vector<double> expected(closed.size(), 1.0);
        auto oraclePattern = kelmora::buildSparsePattern(closed, expected, n);
        kelmora::testing::computeSelectedInverseByEntry(factor, oraclePattern);

        for (const kelmora::VectorTarget target : targets) {
            std::vector<double> got(closed.size(), -2.0);
            auto pattern = kelmora::buildSparsePattern(closed, got, n);
            auto workspace = kelmora::makeKernelWorkspace(factor, pattern);
            workspace.target = target;
            kelmora::computeSelectedInverse(factor, pattern, workspace);
            std::size_t differing = 0;
            for (std::size_t k = 0; k < got.size(); ++k)
                differing += std::bit_cast<std::uint64_t>(got[k]) != std::bit_cast<std::uint64_t>(expected[k]);
            EXPECT_EQ(differing, 0u) << requests << " requests, target " << static_cast<int>(target);
            if (requests == 0) {
                // The factor's own pattern is all supernodes of width one or more.
                std::size_t blocks = 0;
                for (const std::int32_t s : workspace.blockFirst) blocks += s >= 0;
                EXPECT_GT(blocks, 0u);
            }
        }
    }
}

using kelmora::testing::Ordering;
INSTANTIATE_TEST_SUITE_P(
    Factors, KernelAgainstOracle,
    ::testing::Values(NamedMatrix{"Grid2dAmd", kelmora::testing::gridLaplacian2d(30, 27), Ordering::Amd},
                      NamedMatrix{"Grid2dNatural", kelmora::testing::gridLaplacian2d(20, 20), Ordering::Natural},
                      NamedMatrix{"Grid3dAmd", kelmora::testing::gridLaplacian3d(9, 8, 10), Ordering::Amd},
                      NamedMatrix{"Grid3dMetis", kelmora::testing::gridLaplacian3d(10, 10, 10), Ordering::Metis},
                      NamedMatrix{"RandomSparse", kelmora::testing::randomSpd(400, 3, 23), Ordering::Amd},
                      NamedMatrix{"RandomDenser", kelmora::testing::randomSpd(150, 15, 29), Ordering::Amd},
                      NamedMatrix{"MixedSupernodes", kelmora::testing::mixedSupernodeMatrix(), Ordering::Amd}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KernelAgainstOracle, NaNAndInfinitiesCarryTheSameBits) {
    // A zero diagonal makes infinities and NaN flow through dense and single-column paths alike.
    OwnedColumns l = kelmora::testing::choleskyFactor(kelmora::testing::gridLaplacian2d(12, 12));
    l.values[l.colStarts[l.n / 2]] = 0.0;
    l.values[l.colStarts[l.n - 3]] = -0.0;
    const auto bitmap = kelmora::testing::callDriver(l, {}, 1.0);
    const auto view = kelmora::testing::viewOf(l);
    const std::vector<std::int64_t> linear = kelmora::listFactorEntries(view);
    std::vector<double> fv = l.values, zv(linear.size());
    const auto factor = kelmora::buildSparsePattern(linear, fv, static_cast<std::int32_t>(l.n));
    auto pattern = kelmora::buildSparsePattern(linear, zv, static_cast<std::int32_t>(l.n));
    kelmora::testing::computeSelectedInverseByEntry(factor, pattern);
    std::size_t nonFinite = 0;
    for (std::size_t k = 0; k < zv.size(); ++k) {
        nonFinite += !std::isfinite(zv[k]);
        ASSERT_EQ(std::bit_cast<std::uint64_t>(bitmap.z.values[k]), std::bit_cast<std::uint64_t>(zv[k])) << k;
    }
    EXPECT_GT(nonFinite, 0u);
}

}  // namespace
