// The module's kernel against the entry-by-entry recursion, bit for bit, on real
// factors and on closed patterns whose requested positions break supernodes
// apart, for every vector target this processor runs.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cholmod_factor.hpp"
#include "dense_reference.hpp"
#include "driver_call.hpp"
#include "inverse/selected_inverse.hpp"
#include "reference_kernel.hpp"
#include "same_bits.hpp"

using kelmora::testing::NamedMatrix;
using kelmora::testing::OwnedColumns;

using kelmora::testing::differingBits;

namespace {

constexpr kelmora::Arithmetic arithmetics[] = {kelmora::Arithmetic::Exact, kelmora::Arithmetic::Scaled};

// The kernel on the closed pattern the driver gave for these pairs, against the
// entry-by-entry oracle, bit for bit, on every vector target, in each
// arithmetic.
void expectOracleBits(const OwnedColumns& l, const std::vector<double>& pairs, const std::string& what) {
    const OwnedColumns viaDriver = kelmora::testing::callDriver(l, pairs).z;
    for (const kelmora::Arithmetic arithmetic : arithmetics) {
        OwnedColumns expected = viaDriver;
        kelmora::testing::computeSelectedInverseByEntry(l, expected, arithmetic);
        for (const kelmora::VectorTarget target : kelmora::testing::vectorTargets()) {
            const std::vector<double> got =
                kelmora::testing::kernelOnPattern(l, viaDriver, target, -2.0, {}, arithmetic);
            EXPECT_EQ(differingBits(got, expected.values), 0u)
                << what << ", target " << static_cast<int>(target) << ", arithmetic " << static_cast<int>(arithmetic);
        }
    }
}

class KernelAgainstOracle : public ::testing::TestWithParam<kelmora::testing::NamedMatrix> {};

TEST_P(KernelAgainstOracle, SameBitsOnEveryTargetWithAndWithoutRequests) {
    const OwnedColumns l = kelmora::testing::choleskyFactor(GetParam().a, GetParam().ordering);
    std::mt19937_64 rng(31);
    for (int requests : {0, 3, 40}) {
        std::vector<double> pairs(2 * requests);
        for (double& v : pairs) v = 1 + static_cast<double>(rng() % l.n);
        expectOracleBits(l, pairs, std::to_string(requests) + " requests");
        if (requests == 0) {
            // The factor's own pattern is all supernodes of width one or more.
            const auto plan = kelmora::testing::planOn(l, l);
            std::size_t blocks = 0;
            for (const std::int32_t s : plan.blockFirst) blocks += s >= 0;
            EXPECT_GT(blocks, 0u);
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
                      // Supernodes tall enough that the rows below them span several slabs.
                      NamedMatrix{"Grid3dMetisTall", kelmora::testing::gridLaplacian3d(14, 14, 14), Ordering::Metis},
                      NamedMatrix{"RandomSparse", kelmora::testing::randomSpd(400, 3, 23), Ordering::Amd},
                      NamedMatrix{"RandomDenser", kelmora::testing::randomSpd(150, 15, 29), Ordering::Amd},
                      NamedMatrix{"MixedSupernodes", kelmora::testing::mixedSupernodeMatrix(), Ordering::Amd}),
    [](const auto& info) { return std::string(info.param.name); });

// Requested pairs give columns where P holds rows L lacks; such columns still
// form dense supernodes when P's rows nest, their terms over L's rows alone.
struct Requests {
    const char* name;
    int count;
    int reach;  // 0: anywhere; k > 0: within k rows of the column
    bool farCorner;
};

TEST(KernelAgainstOracle, RequestedPairsOfEveryKindInDenseSupernodes) {
    const std::vector<NamedMatrix> factors{
        {"Grid2dAmd", kelmora::testing::gridLaplacian2d(30, 27), kelmora::testing::Ordering::Amd},
        {"Grid3dMetis", kelmora::testing::gridLaplacian3d(9, 8, 10), kelmora::testing::Ordering::Metis}};
    const std::vector<Requests> kinds{{"one", 1, 0, false},
                                      {"fifty", 50, 0, false},
                                      {"thousand", 1000, 0, false},
                                      {"nearby", 50, 12, false},
                                      {"farCorner", 0, 0, true}};
    for (const NamedMatrix& named : factors) {
        const OwnedColumns l = kelmora::testing::choleskyFactor(named.a, named.ordering);
        std::mt19937_64 rng(77);
        for (const Requests& kind : kinds) {
            std::vector<double> rows, cols;
            for (int k = 0; k < kind.count; ++k) {
                const auto c = static_cast<std::int64_t>(rng() % l.n);
                const auto r = kind.reach
                                   ? std::min<std::int64_t>(l.n - 1, c + static_cast<std::int64_t>(rng() % kind.reach))
                                   : static_cast<std::int64_t>(rng() % l.n);
                rows.push_back(static_cast<double>(r + 1));
                cols.push_back(static_cast<double>(c + 1));
            }
            if (kind.farCorner) rows.push_back(static_cast<double>(l.n)), cols.push_back(1);
            rows.insert(rows.end(), cols.begin(), cols.end());
            expectOracleBits(l, rows, std::string(named.name) + ", " + kind.name);
            const OwnedColumns viaDriver = kelmora::testing::callDriver(l, rows).z;
            // Some dense supernode holds a column with rows that L lacks.
            const auto plan = kelmora::testing::planOn(l, viaDriver);
            bool mixed = false;
            for (std::int64_t e = 0; e < l.n; ++e)
                for (std::int64_t i = plan.blockFirst[e]; i >= 0 && i <= e; ++i)
                    mixed = mixed || l.colCount(i) != viaDriver.colCount(i);
            EXPECT_TRUE(mixed) << named.name << ", " << kind.name;
        }
    }
}

// A supernode that takes in the ones below it computes their columns on rows
// that P lacks there; the entries of P keep their bits, and each column still
// lands in its own rows of P, with requested pairs too: without merging,
// and with every merge that the rows allow.
TEST(KernelAgainstOracle, MergedSupernodesKeepTheBits) {
    const std::vector<NamedMatrix> factors{
        {"Grid2dAmd", kelmora::testing::gridLaplacian2d(30, 27), kelmora::testing::Ordering::Amd},
        {"Grid3dMetis", kelmora::testing::gridLaplacian3d(10, 10, 10), kelmora::testing::Ordering::Metis},
        {"RandomSparse", kelmora::testing::randomSpd(400, 3, 23), kelmora::testing::Ordering::Amd}};
    for (const NamedMatrix& named : factors) {
        const OwnedColumns l = kelmora::testing::choleskyFactor(named.a, named.ordering);
        for (const int requests : {0, 40}) {
            std::mt19937_64 rng(requests);
            std::vector<double> pairs(2 * requests);
            for (double& v : pairs) v = 1 + static_cast<double>(rng() % l.n);
            const OwnedColumns pattern = kelmora::testing::callDriver(l, pairs).z;
            OwnedColumns expected = pattern;
            kelmora::testing::computeSelectedInverseByEntry(l, expected);
            std::size_t supernodes[2] = {};
            for (const int merging : {0, 1}) {
                kelmora::KernelTuning tuning;
                tuning.mergeTerms = merging ? 1e300 : 0;
                const auto plan = kelmora::testing::planOn(l, pattern, tuning);
                for (const std::int32_t s : plan.blockFirst) supernodes[merging] += s >= 0;
                for (const kelmora::VectorTarget target : kelmora::testing::vectorTargets()) {
                    const std::vector<double> got = kelmora::testing::kernelOnPattern(l, pattern, target, -2.0, tuning);
                    EXPECT_EQ(differingBits(got, expected.values), 0u)
                        << named.name << ", " << requests << " requests, merging " << merging << ", target "
                        << static_cast<int>(target);
                }
            }
            EXPECT_LT(supernodes[1], supernodes[0]) << named.name << ", " << requests << " requests";
        }
    }
}

// Per column of P, whether the kernel evaluates it on its own.
std::vector<bool> singleColumns(const OwnedColumns& l, const OwnedColumns& pattern) {
    const auto plan = kelmora::testing::planOn(l, pattern);
    std::vector<bool> single(static_cast<std::size_t>(l.n), false);
    for (auto e = static_cast<std::int32_t>(l.n) - 1; e >= 0; --e) {
        if (plan.blockFirst[e] >= 0)
            e = plan.blockFirst[e];
        else
            single[static_cast<std::size_t>(e)] = true;
    }
    return single;
}

TEST(KernelAgainstOracle, NaNAndInfinitiesCarryTheSameBits) {
    // Zero diagonals make infinities and NaN flow through the dense blocks. A
    // column evaluated on its own (the mixed factor with many requested pairs
    // has one) makes NaN of its own from finite entries when its diagonal is
    // zero alone: 1/0 turns its terms into infinities of both signs.
    struct Case {
        const char* name;
        OwnedColumns a;
        int requests;
        bool zeroAlone;  // the diagonals of the columns on their own, not those of the dense blocks
    };
    const std::vector<Case> cases{{"Grid2d", kelmora::testing::gridLaplacian2d(12, 12), 0, false},
                                  {"Grid2d", kelmora::testing::gridLaplacian2d(12, 12), 30, false},
                                  {"MixedSupernodes", kelmora::testing::mixedSupernodeMatrix(), 200, true}};
    // Supernodes that take in all they can compute non-finite values outside P
    // too, which no entry of P reads.
    kelmora::KernelTuning merging;
    merging.mergeTerms = 1e300;
    for (const Case& c : cases) {
        OwnedColumns l = kelmora::testing::choleskyFactor(c.a);
        std::mt19937_64 rng(3);
        std::vector<double> pairs(2 * c.requests);
        for (double& v : pairs) v = 1 + static_cast<double>(rng() % l.n);
        const std::vector<bool> single = singleColumns(l, kelmora::testing::callDriver(l, pairs, 1.0).z);
        if (c.zeroAlone) {
            for (std::int64_t j = 0; j < l.n; ++j)
                if (single[static_cast<std::size_t>(j)]) l.values[l.colStarts[j]] = 0.0;
        } else {
            l.values[l.colStarts[l.n / 2]] = 0.0;
            l.values[l.colStarts[l.n - 3]] = -0.0;
        }
        const OwnedColumns viaDriver = kelmora::testing::callDriver(l, pairs, 1.0).z;
        OwnedColumns expected = viaDriver;
        kelmora::testing::computeSelectedInverseByEntry(l, expected);
        std::size_t nonFinite = 0, nanAlone = 0;
        for (std::int64_t j = 0; j < l.n; ++j)
            for (std::int64_t k = expected.colStarts[j]; k < expected.colStarts[j + 1]; ++k) {
                nonFinite += !std::isfinite(expected.values[k]);
                nanAlone += single[static_cast<std::size_t>(j)] && std::isnan(expected.values[k]);
            }
        const std::string what = std::string(c.name) + ", " + std::to_string(c.requests) + " requests";
        EXPECT_GT(nonFinite, 0u) << what;
        if (c.zeroAlone) {
            EXPECT_GT(nanAlone, 0u) << what;
        }
        EXPECT_EQ(differingBits(viaDriver.values, expected.values), 0u) << what;
        const std::vector<double> merged = kelmora::testing::kernelOnPattern(l, viaDriver, std::nullopt, 1.0, merging);
        EXPECT_EQ(differingBits(merged, expected.values), 0u) << what << ", merging";
    }
}

}  // namespace
