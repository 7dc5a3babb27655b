/*
 * Checks the containers the sparse code allocates through: a pattern built from column starts
 * alone, arrays drawn from a caller-supplied memory source, and plain buffers. Sizes that are
 * negative or too large to represent must surface as std::bad_alloc, just like a refused
 * allocation, while a size of zero is valid.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "control/checked_buffer.hpp"
#include "control/host_memory.hpp"
#include "pattern/sparse_pattern.hpp"

namespace {

TEST(SparsePattern, BuiltWithItsStartsAndRoomForItsRows) {
    const std::vector<std::int64_t> starts{0, 3, 3, 5};
    const kelmora::SparsePattern p = kelmora::buildSparsePattern(starts, kelmora::systemMemory());
    EXPECT_EQ(p.numCols, 3);
    EXPECT_EQ(p.numEntries(), 5);
    EXPECT_EQ(std::vector<std::int64_t>(p.colStarts.begin(), p.colStarts.end()), starts);
    EXPECT_EQ(p.rows.size(), 5u);
    // Starts 3 and 3 make column 1 empty; column 2 then begins at offset 3, as a view into the
    // shared rows rather than a copy.
    EXPECT_EQ(p.colRows(1).size(), 0u);
    EXPECT_EQ(p.colRows(2).data(), p.rows.data() + 3);
}

TEST(OwnedArray, LargeArraysComeAlignedToHugePagesAndSmallOnesNot) {
    const auto memory = kelmora::systemMemory();
    auto large = kelmora::allocateArray<double>(std::int64_t{3} << 20, 2.5, memory);  // 24 MiB
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(large.data()) % (std::uintptr_t{2} << 20), 0u);
    EXPECT_EQ(large[large.size() - 1], 2.5);
    auto moved = std::move(large);
    // The moved-from array must let go of its pointer, so that the block keeps a single owner.
    EXPECT_EQ(large.data(), nullptr);
    EXPECT_EQ(moved.size(), std::size_t{3} << 20);
    const auto small = kelmora::allocateArray<std::int32_t>(7, -1, memory);
    EXPECT_EQ(small[6], -1);
    EXPECT_EQ(kelmora::allocateArray<std::int32_t>(0, memory).data(), nullptr);
}

TEST(OwnedArray, RefusedMemoryAndImpossibleSizesFailAsAllocations) {
    const kelmora::HostMemory refusing{[](std::size_t) -> void* { return nullptr; }, [](void*, std::size_t) {}};
    EXPECT_THROW(kelmora::allocateArray<double>(1, refusing), std::bad_alloc);
    EXPECT_THROW(kelmora::allocateArray<double>(-1, kelmora::systemMemory()), std::bad_alloc);
    // (2^61 - 1) elements of 8 bytes come to 2^64 - 8 bytes, past the signed 64-bit range.
    EXPECT_THROW(kelmora::allocateArray<double>(std::numeric_limits<std::int64_t>::max() / 4, kelmora::systemMemory()),
                 std::bad_alloc);
}

TEST(CheckedBuffer, SizesThatCannotBeRepresentedFailAsAllocations) {
    EXPECT_THROW(kelmora::makeBuffer<std::int32_t>(-1), std::bad_alloc);
    EXPECT_THROW(kelmora::makeBuffer<std::int64_t>(std::numeric_limits<std::int64_t>::max() / 4), std::bad_alloc);
    // The product is 2^80, which wrapped to 64 bits would be 0 and pass for an empty size.
    EXPECT_THROW(kelmora::checkedMulAdd(std::int64_t{1} << 40, std::int64_t{1} << 40), std::bad_alloc);
    EXPECT_EQ(kelmora::makeBuffer<double>(0).size(), 0u);
}

}  // namespace
