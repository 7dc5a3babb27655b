#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <fstream>
#include <sstream>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cholmod_factor.hpp"
#include "dense_reference.hpp"
#include "driver/call_steps.hpp"
#include "driver_call.hpp"
#include "same_bits.hpp"

using kelmora::testing::callDriver;
using kelmora::testing::OwnedColumns;

using kelmora::testing::bitsOf;

namespace {

// Starts and rows count from 0, unlike the pairs. Nothing is validated here, which lets the
// refusal table build malformed factors.
OwnedColumns csc(std::int64_t n, std::vector<std::int64_t> starts, std::vector<std::int64_t> rows,
                 std::vector<double> values) {
    return OwnedColumns{n, std::move(starts), std::move(rows), std::move(values)};
}

// The order is not compared by itself; the n + 1 column starts stand for it, so a result whose n
// was never filled in can still be passed.
void expectSameBits(const OwnedColumns& a, const OwnedColumns& b) {
    EXPECT_EQ(a.colStarts, b.colStarts);
    EXPECT_EQ(a.rowIndices, b.rowIndices);
    EXPECT_EQ(bitsOf(a.values), bitsOf(b.values));
}

struct DriverCase {
    const char* name;
    OwnedColumns factor;
    std::vector<double> pairs;
    OwnedColumns expected;
};
void PrintTo(const DriverCase& c, std::ostream* os) { *os << c.name; }

class DriverExamples : public ::testing::TestWithParam<DriverCase> {};

// No strategy value selects the bitmap and 0.0 the lists, as StrategyValues below checks. The
// callback that provides the result arrays has to run exactly once, since its sizes are final.
TEST_P(DriverExamples, ExactResultWithEitherStrategy) {
    const DriverCase& e = GetParam();
    for (const std::optional<double> strategy : {std::optional<double>{}, std::optional<double>{0.0}}) {
        const auto got = callDriver(e.factor, e.pairs, strategy);
        EXPECT_EQ(got.createCalls, 1);
        expectSameBits(got.z, e.expected);
    }
}

// L = [2 0; 1 1], whose product with its transpose is [4 2; 2 2].
const OwnedColumns twoByTwo = csc(2, {0, 2, 3}, {0, 1, 1}, {2, 1, 1});
// For a diagonal factor Z is 1/d² on the diagonal. Powers of two make 0.25, 0.0625 and 4 exact, so
// the bits can be compared.
const OwnedColumns diagonal3 = csc(3, {0, 1, 2, 3}, {0, 1, 2}, {2, 4, 0.5});

// A table, one case to a row, as written.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    SmallFactors, DriverExamples,
    ::testing::Values(
        DriverCase{"OneByOne", csc(1, {0, 1}, {0}, {4}), {}, csc(1, {0, 1}, {0}, {0.0625})},
        // The lower triangle of the inverse of [4 2; 2 2].
        DriverCase{"TwoByTwo", twoByTwo, {}, csc(2, {0, 2, 3}, {0, 1, 1}, {0.5, -0.5, 1})},
        DriverCase{"Diagonal", diagonal3, {}, csc(3, {0, 1, 2, 3}, {0, 1, 2}, {0.25, 0.0625, 4})},
        DriverCase{"PairInPatternAddsNothing", twoByTwo, {2, 1}, csc(2, {0, 2, 3}, {0, 1, 1}, {0.5, -0.5, 1})},
        // 1.5 and 2.4999 both round to 2: rows (2, 3) and (3, 2) in 1-based terms,
        // the second mirrored, give position (3, 2) once.
        DriverCase{"RoundingAndMirroring", diagonal3, {2.4999, 1.5, 2.5, 2.5},
                   csc(3, {0, 1, 3, 4}, {0, 1, 2, 2}, {0.25, 0.0625, 0.0, 4})},
        // Empty columns after the last entry of column 0 get m as their start.
        DriverCase{"RequestInFirstColumn", diagonal3, {3, 1},
                   csc(3, {0, 2, 3, 4}, {0, 2, 1, 2}, {0.25, 0.0, 0.0625, 4})}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(DriverSteps, NoPairsAndZeroPairsAreTheSame) {
    const auto l = kelmora::testing::choleskyFactor(kelmora::testing::gridLaplacian2d(6, 5));
    const std::vector<double> none;
    const double dummy[2] = {1, 1};
    kelmora::testing::DriverResult viaEmpty = callDriver(l, none);
    kelmora::testing::DriverResult viaZero;
    kelmora::runSelectedInverse(
        kelmora::testing::viewOf(l), std::span<const double>(dummy, 2), 0, {}, [&](std::int64_t n, std::int64_t m) {
            viaZero.z.colStarts.assign(n + 1, 0);
            viaZero.z.rowIndices.assign(m, 0);
            viaZero.z.values.assign(m, 0);
            return kelmora::ResultColumns{viaZero.z.colStarts, viaZero.z.rowIndices, viaZero.z.values};
        });
    expectSameBits(viaEmpty.z, viaZero.z);
}

TEST(DriverSteps, FactorWithEmptyLastColumnsIsRefused) {
    // Columns 1 and 2 start and end at 1, so they lack the diagonal that each column must store.
    const OwnedColumns f = csc(3, {0, 1, 1, 1}, {0}, {2});
    EXPECT_THROW(callDriver(f, {}), std::invalid_argument);
}

// Only a missing value or one greater than zero selects the bitmap. 1e-300 shows that no tolerance
// is applied, and NaN falls to the lists because it is not greater than zero.
TEST(DriverSteps, StrategyValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(kelmora::usesBitmap(std::nullopt));
    for (double s : {1.0, 0.5, 1e-300}) EXPECT_TRUE(kelmora::usesBitmap(s)) << s;
    for (double s : {0.0, -0.0, -1.0, nan}) EXPECT_FALSE(kelmora::usesBitmap(s)) << s;
}

// Random pairs anywhere in the matrix: above and below the diagonal, on it, repeated.
std::vector<double> randomPairs(std::mt19937& rng, std::int64_t n, int k) {
    // Returns the rows followed by the columns. The repeats make the list longer than k: for k =
    // 25, i = 0, 7, 14 and 21 are doubled, giving 29 pairs, so callers must take the count from
    // the size.
    std::vector<double> rows, cols;
    for (int i = 0; i < k; ++i) {
        const double r = 1 + static_cast<double>(rng() % n);
        const double c = i % 5 == 0 ? r : 1 + static_cast<double>(rng() % n);
        rows.push_back(r);
        cols.push_back(c);
        if (i % 7 == 0) rows.push_back(r), cols.push_back(c);
    }
    rows.insert(rows.end(), cols.begin(), cols.end());
    return rows;
}

class DriverOnRealFactors : public ::testing::TestWithParam<kelmora::testing::NamedMatrix> {};

TEST_P(DriverOnRealFactors, StrategiesAgreeBitForBitAndMatchTheDenseInverse) {
    const OwnedColumns l = kelmora::testing::choleskyFactor(GetParam().a);
    const auto dense = kelmora::testing::denseInverseOfFactor(l);
    // The largest magnitude in the inverse sets the scale of the tolerance below, so small entries
    // are not held to a relative error of their own.
    double scale = 0;
    for (double v : dense) scale = std::max(scale, std::abs(v));
    std::mt19937 rng(99);
    for (int k : {0, 1, 25}) {
        const auto pairs = randomPairs(rng, l.n, k);
        const auto bitmap = callDriver(l, pairs, 1.0);
        // Any value not above zero selects the lists; a negative one is used here to cover more
        // than 0.0.
        const auto lists = callDriver(l, pairs, -3.0);
        expectSameBits(bitmap.z, lists.z);
        // Reading the factor's rows as 32-bit integers must not change a single bit under either
        // strategy.
        for (const double strategy : {1.0, -3.0})
            expectSameBits(callDriver(l, pairs, strategy, kelmora::testing::RowWidth::Narrow).z, bitmap.z);
        const OwnedColumns& z = bitmap.z;
        // Every requested position is there, mirrored into the lower triangle.
        const std::int64_t count = static_cast<std::int64_t>(pairs.size() / 2);
        for (std::int64_t i = 0; i < count; ++i) {
            // Row i and column count + i belong to one pair. Both count from 1, and a pair above
            // the diagonal is swapped because the result stores the lower triangle.
            auto r = static_cast<std::int64_t>(pairs[i]) - 1, c = static_cast<std::int64_t>(pairs[count + i]) - 1;
            if (r < c) std::swap(r, c);
            // The binary search relies on ascending rows, which the loop after this one verifies.
            const auto begin = z.rowIndices.begin() + z.colStarts[c], end = z.rowIndices.begin() + z.colStarts[c + 1];
            EXPECT_TRUE(std::binary_search(begin, end, r)) << "pair " << i + 1;
        }
        // Each column must hold rows on or below the diagonal in strictly ascending order, and so
        // no repeats. The dense inverse is column-major, so entry (r, c) stands at c·n + r.
        for (std::int64_t c = 0; c < z.n; ++c)
            for (std::int64_t p = z.colStarts[c]; p < z.colStarts[c + 1]; ++p) {
                ASSERT_GE(z.rowIndices[p], c);
                if (p > z.colStarts[c]) {
                    ASSERT_GT(z.rowIndices[p], z.rowIndices[p - 1]);
                }
                ASSERT_NEAR(z.values[p], dense[c * z.n + z.rowIndices[p]], 1e-10 * scale);
            }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cholmod, DriverOnRealFactors,
    ::testing::Values(kelmora::testing::NamedMatrix{"Grid2d", kelmora::testing::gridLaplacian2d(14, 12)},
                      kelmora::testing::NamedMatrix{"Grid3d", kelmora::testing::gridLaplacian3d(6, 6, 5)},
                      kelmora::testing::NamedMatrix{"Random", kelmora::testing::randomSpd(200, 4, 3)}),
    [](const auto& info) { return std::string(info.param.name); });

struct Refusal {
    const char* name;
    OwnedColumns factor;
    std::vector<double> pairs;
    // The complete text, compared as a string; a change of wording in the driver has to be made
    // here and in the README too.
    std::string message;
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class DriverRefuses : public ::testing::TestWithParam<Refusal> {};

// Each refusal with either strategy, and with the factor's rows as 64-bit or as
// 32-bit integers.
TEST_P(DriverRefuses, WithAMessageSayingWhatAndWhere) {
    const Refusal& e = GetParam();
    const std::vector<std::int32_t> narrow = kelmora::testing::narrowRows(e.factor);
    const kelmora::CompressedColumns views[] = {kelmora::testing::viewOf(e.factor),
                                                kelmora::testing::viewOf(e.factor, narrow)};
    for (const std::optional<double> strategy : {std::optional<double>{}, std::optional<double>{0.0}}) {
        for (const kelmora::CompressedColumns& factor : views) {
            int created = 0;
            try {
                kelmora::runSelectedInverse(factor, e.pairs, static_cast<std::int64_t>(e.pairs.size() / 2), {strategy},
                                            [&](std::int64_t, std::int64_t) {
                                                ++created;
                                                return kelmora::ResultColumns{};
                                            });
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& error) {
                EXPECT_EQ(error.what(), e.message);
            }
            EXPECT_EQ(created, 0);
        }
    }
}

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

// A table, one case to a row, as written.
// clang-format off
const std::vector<Refusal> refusalCases{
        Refusal{"OrderZero", csc(0, {0}, {}, {}), {}, "The factor's order is 0; expected an order from 1 to 2147483647."},
        Refusal{"OrderTooLarge", csc(2147483648, {0}, {}, {}), {},
                "The factor's order is 2147483648; expected an order from 1 to 2147483647."},
        Refusal{"WrongStartCount", csc(2, {0, 1}, {0}, {1}), {},
                "The factor has 2 column starts; expected n + 1 = 3."},
        Refusal{"FirstStartNotZero", csc(1, {1, 2}, {0, 0}, {1, 1}), {},
                "The factor's first column start is 1; expected 0."},
        Refusal{"StartsDecrease", csc(2, {0, 2, 1}, {0, 1}, {1, 1}), {},
                "The factor's column starts decrease: column 2 would end before it begins."},
        Refusal{"ArraysTooShort", csc(2, {0, 1, 2}, {0}, {1, 1}), {},
                "The factor's row or value array is shorter than its 2 stored entries."},
        Refusal{"EmptyColumn", csc(2, {0, 2, 2}, {0, 1}, {1, 1}), {},
                "Column 2 of the factor stores no entry; every column must store its nonzero diagonal first."},
        Refusal{"UpperTriangular", csc(2, {0, 1, 3}, {0, 0, 1}, {1, 1, 1}), {},
                "Column 2 of the factor does not store its diagonal first (row 1 comes first); expected a lower "
                "triangular factor with the diagonal first and rows ascending in every column."},
        Refusal{"RowsDescending", csc(3, {0, 3, 4, 5}, {0, 2, 1, 1, 2}, {1, 1, 1, 1, 1}), {},
                "The rows of column 1 of the factor are not strictly ascending (entry 3 of the column, row 2)."},
        Refusal{"RowRepeated", csc(2, {0, 3, 4}, {0, 1, 1, 1}, {1, 1, 1, 1}), {},
                "The rows of column 1 of the factor are not strictly ascending (entry 3 of the column, row 2)."},
        Refusal{"RowOutOfRange", csc(2, {0, 2, 3}, {0, 2, 1}, {1, 1, 1}), {},
                "Column 1 of the factor stores row 3, outside 1..2."},
        Refusal{"NegativeRow", csc(2, {0, 2, 3}, {0, -5, 1}, {1, 1, 1}), {},
                "Column 1 of the factor stores row -4, outside 1..2."},
        Refusal{"PairNaN", twoByTwo, {nan, 1}, "Requested pair 1 has row nan; expected a finite value that rounds to 1..2."},
        Refusal{"PairInfinite", twoByTwo, {1, 2, 1, inf},
                "Requested pair 2 has column inf; expected a finite value that rounds to 1..2."},
        Refusal{"PairRoundsToZero", twoByTwo, {0.49, 1}, "Requested pair 1 has row 0.49; expected a finite value "
                                                          "that rounds to 1..2."},
        Refusal{"PairRoundsPastN", twoByTwo, {1, 2.5}, "Requested pair 1 has column 2.5; expected a finite value "
                                                        "that rounds to 1..2."},
        // The largest double below 0.5 rounds to 0, though 0.49999999999999994 + 0.5 rounds to 1.
        Refusal{"PairJustBelowHalf", twoByTwo, {0.49999999999999994, 1}, "Requested pair 1 has row "
                "0.49999999999999994; expected a finite value that rounds to 1..2."}};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Inputs, DriverRefuses, ::testing::ValuesIn(refusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Numbers in a message (an optional minus, digits with an optional fraction,
// nan, inf), each as one placeholder.
std::string withoutNumbers(const std::string& text) {
    // Returns false past the end, so the scans below need no bounds check. The cast matters
    // because std::isdigit is undefined for negative char values, which UTF-8 bytes can be.
    const auto digit = [&](std::size_t k) {
        return k < text.size() && std::isdigit(static_cast<unsigned char>(text[k])) != 0;
    };
    std::string out;
    for (std::size_t k = 0; k < text.size();) {
        // A minus is taken only provisionally: if no number follows, the last branch copies it as
        // plain text. A minus at the very end is fine, since compare accepts a position equal to
        // the size.
        std::size_t end = text[k] == '-' ? k + 1 : k;
        if (text.compare(end, 3, "nan") == 0 || text.compare(end, 3, "inf") == 0) {
            end += 3;
        } else if (digit(end)) {
            while (digit(end)) ++end;
            // A dot joins the number only when a digit follows it. So 0.49 becomes one
            // placeholder, while the range 1..2. becomes #..#. with its dots kept.
            if (end < text.size() && text[end] == '.' && digit(end + 1))
                for (++end; digit(end);) ++end;
        } else {
            out += text[k++];
            continue;
        }
        out += '#';
        k = end;
    }
    return out;
}

// Numbers are replaced on both sides, so one README line covers all orders, rows and values. Line
// breaks are not normalized: each message must stand unbroken between backticks.
TEST(DriverRefuses, EveryMessageIsDocumentedInTheReadme) {
    std::ifstream file(KELMORA_SOURCE_DIR "/README.md");
    std::stringstream text;
    text << file.rdbuf();
    const std::string readme = withoutNumbers(text.str());
    // Also stops the test with one clear failure if the file could not be read and the text is
    // empty.
    ASSERT_NE(readme.find("## What kelmoraSel refuses"), std::string::npos);
    for (const Refusal& refusal : refusalCases)
        EXPECT_NE(readme.find("`" + withoutNumbers(refusal.message) + "`"), std::string::npos) << refusal.message;
}

// A factor large enough that its rows are checked on several threads, in
// parts of about a million entries: the message names the first faulty column
// of all, as a pass in column order does, wherever the faults stand.
TEST(DriverRefuses, OnThreadsTheFirstFaultyColumn) {
    const OwnedColumns band = kelmora::testing::bandFactor(6000, 800);
    ASSERT_GT(band.nnz(), 4 << 20);
    const auto swapRows = [](OwnedColumns l, std::int64_t c) {
        std::swap(l.rowIndices[static_cast<std::size_t>(l.colStarts[c] + 2)],
                  l.rowIndices[static_cast<std::size_t>(l.colStarts[c] + 3)]);
        return l;
    };
    const OwnedColumns lateFault = swapRows(band, 5000);
    const OwnedColumns twoFaults = swapRows(swapRows(band, 5000), 10);
    const std::string late =
        "The rows of column 5001 of the factor are not strictly ascending (entry 4 of the column, row 5003).";
    const std::string early =
        "The rows of column 11 of the factor are not strictly ascending (entry 4 of the column, row 13).";
    for (const int threads : {1, 8}) {
        kelmora::CallOptions options;
        options.threads = threads;
        const auto refusal = [&](const OwnedColumns& factor) -> std::string {
            try {
                kelmora::runSelectedInverse(kelmora::testing::viewOf(factor), {}, 0, options,
                                            [](std::int64_t, std::int64_t) { return kelmora::ResultColumns{}; });
            } catch (const std::invalid_argument& error) {
                return error.what();
            }
            return "accepted";
        };
        EXPECT_EQ(refusal(lateFault), late) << threads << " threads";
        EXPECT_EQ(refusal(twoFaults), early) << threads << " threads";
    }
}

// Counted from 0 (C++ and Python callers): the same pairs one lower give the
// same result, and messages count from 0.
TEST(DriverRefuses, CountingFromZero) {
    const auto l = kelmora::testing::choleskyFactor(kelmora::testing::gridLaplacian2d(5, 4));
    const std::vector<double> oneBased{20, 3, 1, 7}, zeroBased{19, 2, 0, 6};
    const auto expected = callDriver(l, oneBased);
    kelmora::CallOptions options;
    options.indexBase = 0;
    expectSameBits(kelmora::testing::callDriver(kelmora::testing::viewOf(l), zeroBased, options).z, expected.z);

    const auto refusal = [&](const OwnedColumns& factor, const std::vector<double>& pairs) -> std::string {
        try {
            kelmora::runSelectedInverse(kelmora::testing::viewOf(factor), pairs,
                                        static_cast<std::int64_t>(pairs.size() / 2), options,
                                        [](std::int64_t, std::int64_t) { return kelmora::ResultColumns{}; });
        } catch (const std::invalid_argument& error) {
            return error.what();
        }
        return "accepted";
    };
    EXPECT_EQ(refusal(csc(2, {0, 2, 3}, {0, 2, 1}, {1, 1, 1}), {}),
              "Column 0 of the factor stores row 2, outside 0..1.");
    EXPECT_EQ(refusal(csc(3, {0, 3, 4, 5}, {0, 2, 1, 1, 2}, {1, 1, 1, 1, 1}), {}),
              "The rows of column 0 of the factor are not strictly ascending (entry 2 of the column, row 1).");
    EXPECT_EQ(refusal(twoByTwo, {0, 1, 1, 2}),
              "Requested pair 1 has column 2; expected a finite value that rounds to 0..1.");
}

// An arithmetic that is neither of the two (a cast integer) is refused
// before any work.
TEST(DriverRefuses, AnArithmeticOfNeitherKind) {
    kelmora::CallOptions options;
    options.arithmetic = static_cast<kelmora::Arithmetic>(7);
    int created = 0;
    try {
        kelmora::runSelectedInverse(kelmora::testing::viewOf(twoByTwo), {}, 0, options,
                                    [&](std::int64_t, std::int64_t) {
                                        ++created;
                                        return kelmora::ResultColumns{};
                                    });
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()), "The arithmetic is 7; expected Arithmetic::Exact or Arithmetic::Scaled.");
    }
    EXPECT_EQ(created, 0);
}

}  // namespace

// A result whose arrays are not of the sizes asked for (a host's fault) is
// refused before the kernel writes into it; so is one that says another order.
TEST(DriverRefuses, AResultOfOtherSizes) {
    const auto l = kelmora::testing::choleskyFactor(kelmora::testing::gridLaplacian2d(4, 4));
    const std::int64_t m = l.nnz();
    std::vector<std::int64_t> starts(static_cast<std::size_t>(l.n) + 2), rows(static_cast<std::size_t>(m) + 1);
    std::vector<double> values(static_cast<std::size_t>(m) + 1);
    const std::span<std::int64_t> s(starts), r(rows);
    const std::span<double> v(values);
    const auto n = static_cast<std::size_t>(l.n) + 1;
    const auto k = static_cast<std::size_t>(m);
    const kelmora::ResultColumns wrong[] = {{s.first(n - 1), r.first(k), v.first(k)},
                                            {s.first(n), r.first(k - 1), v.first(k)},
                                            {s.first(n), r.first(k), v.first(k + 1)},
                                            {l.n + 1, s.first(n), r.first(k), v.first(k)},
                                            {s.first(n + 1), r.first(k), v.first(k)}};
    for (const kelmora::ResultColumns& result : wrong) {
        try {
            kelmora::runSelectedInverse(kelmora::testing::viewOf(l), {}, 0, {},
                                        [&](std::int64_t, std::int64_t) { return result; });
            ADD_FAILURE() << "accepted";
        } catch (const std::logic_error& error) {
            EXPECT_STREQ(error.what(), "createResult returned arrays of the wrong sizes.");
        }
    }
    const kelmora::ResultColumns right{s.first(n), r.first(k), v.first(k)};
    EXPECT_NO_THROW(kelmora::runSelectedInverse(kelmora::testing::viewOf(l), {}, 0, {},
                                                [&](std::int64_t, std::int64_t) { return right; }));
}
