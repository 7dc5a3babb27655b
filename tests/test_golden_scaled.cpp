// The scaled arithmetic's results on the golden cases' factors against the
// bits recorded for it (tests/data/golden_scaled), for both strategies, on one
// thread and several, and on every vector target this processor runs; checked
// on every platform the tests run on, as the exact arithmetic's are.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "driver_call.hpp"
#include "golden_case.hpp"
#include "golden_values.hpp"
#include "kernel_call.hpp"

using kelmora::Arithmetic;
using kelmora::testing::GoldenCase;
using kelmora::testing::OwnedColumns;

namespace {

// Empty when `got` holds exactly `expected`; otherwise the first position that
// differs, 1-based, with both bit patterns.
std::string firstDifference(const OwnedColumns& pattern, const std::vector<double>& expected,
                            const std::vector<double>& got) {
    for (std::int64_t c = 0; c < pattern.n; ++c)
        for (std::int64_t p = pattern.colStarts[c]; p < pattern.colStarts[c + 1]; ++p)
            if (std::bit_cast<std::uint64_t>(got[p]) != std::bit_cast<std::uint64_t>(expected[p])) {
                std::ostringstream out;
                out << "Z(" << pattern.rowIndices[p] + 1 << ", " << c + 1 << ") is " << std::hex
                    << std::bit_cast<std::uint64_t>(got[p]) << ", expected "
                    << std::bit_cast<std::uint64_t>(expected[p]);
                return out.str();
            }
    return {};
}

class ScaledGoldenResults : public ::testing::TestWithParam<const char*> {};

TEST_P(ScaledGoldenResults, SameBitsAsRecorded) {
    const std::string name = GetParam();
    const GoldenCase golden =
        kelmora::testing::readGoldenCase(KELMORA_SOURCE_DIR "/tests/data/golden/" + name + ".txt");
    const std::vector<double> expected =
        kelmora::testing::readGoldenValues(KELMORA_SOURCE_DIR "/tests/data/golden_scaled/" + name + ".txt");
    ASSERT_EQ(expected.size(), golden.result.values.size());
    for (const std::optional<double> strategy : {std::optional<double>{}, std::optional<double>{0.0}})
        for (const int threads : {1, 4}) {
            kelmora::CallOptions options;
            options.strategy = strategy;
            options.threads = threads;
            options.arithmetic = Arithmetic::Scaled;
            const OwnedColumns z =
                kelmora::testing::callDriver(kelmora::testing::viewOf(golden.factor), golden.pairs, options).z;
            ASSERT_EQ(z.rowIndices, golden.result.rowIndices) << "closed pattern";
            EXPECT_EQ(firstDifference(golden.result, expected, z.values), "")
                << "driver, strategy " << strategy.value_or(1.0) << ", " << threads << " threads";
        }
    for (const kelmora::VectorTarget target : kelmora::testing::vectorTargets())
        EXPECT_EQ(firstDifference(golden.result, expected,
                                  kelmora::testing::kernelOnPattern(golden.factor, golden.result, target, -3.0, {},
                                                                    Arithmetic::Scaled)),
                  "")
            << "kernel, vector target " << static_cast<int>(target);
}

INSTANTIATE_TEST_SUITE_P(Recorded, ScaledGoldenResults, ::testing::ValuesIn(kelmora::testing::goldenCaseNames),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
