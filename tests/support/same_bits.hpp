#pragma once
// Bit-for-bit comparison of computed values: the module promises the same
// bits, not merely close values.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelmora::testing {

// The values' bit patterns, for EXPECT_EQ to show where two results differ.
inline std::vector<std::uint64_t> bitsOf(const std::vector<double>& v) {
    std::vector<std::uint64_t> out;
    out.reserve(v.size());
    for (const double x : v) out.push_back(std::bit_cast<std::uint64_t>(x));
    return out;
}

// How many of the values differ in any bit (every value past the shorter
// one's end counts).
inline std::size_t differingBits(const std::vector<double>& got, const std::vector<double>& expected) {
    const std::size_t common = got.size() < expected.size() ? got.size() : expected.size();
    std::size_t differing = got.size() + expected.size() - 2 * common;
    for (std::size_t k = 0; k < common; ++k)
        differing += std::bit_cast<std::uint64_t>(got[k]) != std::bit_cast<std::uint64_t>(expected[k]);
    return differing;
}

}  // namespace kelmora::testing
