#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "pattern/checked_buffer.hpp"
#include "pattern/sparse_pattern.hpp"

using kelmora::buildSparsePattern;
using kelmora::IndexLists;
using kelmora::SparsePattern;
using I32 = std::vector<std::int32_t>;
using Lists = std::vector<I32>;

namespace {

Lists unpack(const IndexLists& lists, std::int32_t count) {
    Lists out;
    for (std::int32_t k = 0; k < count; ++k) out.emplace_back(lists[k].begin(), lists[k].end());
    return out;
}

struct PatternCase {
    const char* name;
    std::int32_t n;
    std::vector<std::int64_t> linear;
    I32 entryCol, entryRow, colCounts, rowCounts;
    std::vector<std::int64_t> colFirst;
    Lists colRows, colEntries, rowCols, rowEntries;
};

void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }

class PatternExamples : public ::testing::TestWithParam<PatternCase> {};

TEST_P(PatternExamples, EveryFieldAsIndexed) {
    const PatternCase& e = GetParam();
    std::vector<double> values(e.linear.size());
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = 0.5 + static_cast<double>(k);
    const std::vector<std::int64_t> linearCopy = e.linear;
    const std::vector<double> valuesCopy = values;
    {
        const SparsePattern p = buildSparsePattern(e.linear, values, e.n);
        EXPECT_EQ(p.numCols, e.n);
        EXPECT_EQ(p.numRows, e.n);
        EXPECT_EQ(p.numEntries, static_cast<std::int64_t>(e.linear.size()));
        EXPECT_EQ(p.values.data(), values.data());
        EXPECT_EQ(p.linearIndices.data(), e.linear.data());
        EXPECT_EQ(p.entryCol, e.entryCol);
        EXPECT_EQ(p.entryRow, e.entryRow);
        EXPECT_EQ(p.colCounts, e.colCounts);
        EXPECT_EQ(p.rowCounts, e.rowCounts);
        EXPECT_EQ(p.colFirst, e.colFirst);
        EXPECT_EQ(unpack(p.colRows, e.n), e.colRows);
        EXPECT_EQ(unpack(p.colEntries, e.n), e.colEntries);
        EXPECT_EQ(unpack(p.rowCols, e.n), e.rowCols);
        EXPECT_EQ(unpack(p.rowEntries, e.n), e.rowEntries);
    }
    {
        // A copy over another list with the same entries borrows the new arrays
        // and indexes exactly like a build.
        const std::vector<std::int64_t> sameEntries = e.linear;
        std::vector<double> otherValues(values.size(), 2.0);
        const SparsePattern built = buildSparsePattern(e.linear, values, e.n);
        const SparsePattern copy = kelmora::copySparsePattern(built, sameEntries, otherValues);
        EXPECT_EQ(copy.values.data(), otherValues.data());
        EXPECT_EQ(copy.linearIndices.data(), sameEntries.data());
        EXPECT_EQ(copy.entryRow, built.entryRow);
        EXPECT_EQ(copy.colFirst, built.colFirst);
        EXPECT_EQ(unpack(copy.rowEntries, e.n), e.rowEntries);
    }
    // The record is gone; what it borrowed is as it was.
    EXPECT_EQ(e.linear, linearCopy);
    EXPECT_EQ(values, valuesCopy);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, PatternExamples,
    ::testing::Values(
        PatternCase{"FullLowerTriangle", 3, {1, 2, 3, 5, 6, 9},
                    {0, 0, 0, 1, 1, 2}, {0, 1, 2, 1, 2, 2}, {3, 2, 1}, {1, 2, 3}, {0, 3, 5},
                    {{0, 1, 2}, {1, 2}, {2}}, {{0, 1, 2}, {3, 4}, {5}},
                    {{0}, {0, 1}, {0, 1, 2}}, {{0}, {1, 3}, {2, 4, 5}}},
        PatternCase{"EmptyMiddleColumn", 3, {1, 3, 9},
                    {0, 0, 2}, {0, 2, 2}, {2, 0, 1}, {1, 0, 2}, {0, -1, 2},
                    {{0, 2}, {}, {2}}, {{0, 1}, {}, {2}},
                    {{0}, {}, {0, 2}}, {{0}, {}, {1, 2}}},
        PatternCase{"EmptyList", 3, {},
                    {}, {}, {0, 0, 0}, {0, 0, 0}, {-1, -1, -1},
                    {{}, {}, {}}, {{}, {}, {}}, {{}, {}, {}}, {{}, {}, {}}},
        PatternCase{"OrderOne", 1, {1},
                    {0}, {0}, {1}, {1}, {0},
                    {{0}}, {{0}}, {{0}}, {{0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckedBuffer, SizesThatCannotBeRepresentedFailAsAllocations) {
    EXPECT_THROW(kelmora::makeBuffer<std::int32_t>(-1), std::bad_alloc);
    EXPECT_THROW(kelmora::makeBuffer<std::int64_t>(std::numeric_limits<std::int64_t>::max() / 4),
                 std::bad_alloc);
    EXPECT_THROW(kelmora::checkedMulAdd(std::int64_t{1} << 40, std::int64_t{1} << 40), std::bad_alloc);
    EXPECT_EQ(kelmora::makeBuffer<double>(0).size(), 0u);
}

}  // namespace
