// The module's results on fixed factors against the bits it gave when the cases
// were recorded (tests/data/golden), on every vector target this processor runs.
// The same files are checked on every platform the tests run on, so a change of
// rounding anywhere, or on one platform only, shows here.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "driver_call.hpp"
#include "golden_case.hpp"
#include "kernel_call.hpp"

using kelmora::testing::GoldenCase;
using kelmora::testing::OwnedColumns;

namespace {

GoldenCase load(const std::string& name) {
    return kelmora::testing::readGoldenCase(KELMORA_SOURCE_DIR "/tests/data/golden/" + name + ".txt");
}

std::string hexBits(double v) {
    std::ostringstream out;
    out << std::hex << std::bit_cast<std::uint64_t>(v);
    return out.str();
}

// Empty when `got` holds exactly the expected values; otherwise the first position
// that differs, 1-based, with both bit patterns.
std::string firstDifference(const OwnedColumns& expected, const std::vector<double>& got) {
    for (std::int64_t c = 0; c < expected.n; ++c)
        for (std::int64_t p = expected.colStarts[c]; p < expected.colStarts[c + 1]; ++p)
            if (std::bit_cast<std::uint64_t>(got[p]) != std::bit_cast<std::uint64_t>(expected.values[p]))
                return "Z(" + std::to_string(expected.rowIndices[p] + 1) + ", " + std::to_string(c + 1) + ") is " +
                       hexBits(got[p]) + ", expected " + hexBits(expected.values[p]);
    return {};
}

class GoldenResults : public ::testing::TestWithParam<const char*> {};

TEST_P(GoldenResults, SameBitsAsRecorded) {
    const GoldenCase golden = load(GetParam());
    for (const std::optional<double> strategy : {std::optional<double>{}, std::optional<double>{0.0}}) {
        const OwnedColumns z = kelmora::testing::callDriver(golden.factor, golden.pairs, strategy).z;
        ASSERT_EQ(z.colStarts, golden.result.colStarts) << "closed pattern";
        ASSERT_EQ(z.rowIndices, golden.result.rowIndices) << "closed pattern";
        EXPECT_EQ(firstDifference(golden.result, z.values), "") << "driver, default target";
    }
    for (const kelmora::VectorTarget target : kelmora::testing::vectorTargets())
        EXPECT_EQ(firstDifference(golden.result, kelmora::testing::kernelOnPattern(golden.factor, golden.result, target, -3.0)), "")
            << "kernel, vector target " << static_cast<int>(target);
}

INSTANTIATE_TEST_SUITE_P(Recorded, GoldenResults,
                         ::testing::Values("grid2d_amd", "grid2d_natural_pairs", "grid3d_metis", "grid3d_amd_pairs",
                                           "random_pairs", "mixed_supernodes", "zero_diagonals"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
