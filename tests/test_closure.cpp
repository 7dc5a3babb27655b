/*
 * Tests the closure of a lower-triangular pattern: for each column i, an entry m below the
 * diagonal of the growing pattern and an entry g below the diagonal of the factor's column i
 * require the position (max(m, g), min(m, g)). That position lies in a later column, so fill can
 * lead to more fill further right. The bitmap and the list strategy must both return the list that
 * a brute-force closure gives, and the closedness check must agree with it. Patterns are written
 * as row lists per column, and positions travel as single 1-based column-major numbers, which the
 * helpers convert both ways.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "cholmod_factor.hpp"
#include "closure/close_pattern.hpp"
#include "closure/triangle_bitmap.hpp"
#include "dense_reference.hpp"
#include "brute_force_closure.hpp"
#include "kernel_call.hpp"

using Linear = std::vector<std::int64_t>;
using Columns = std::vector<std::vector<std::int32_t>>;  // rows of each column, ascending

namespace {

// Numbers position (r, c) as c·n + r + 1: with n = 4, (3, 1) becomes 4 + 3 + 1 = 8. Ascending rows
// in each column give an ascending list, so lists can be compared directly.
Linear linearOf(const Columns& cols) {
    const auto n = static_cast<std::int64_t>(cols.size());
    Linear out;
    for (std::int64_t c = 0; c < n; ++c)
        for (const std::int32_t r : cols[c]) out.push_back(c * n + r + 1);
    return out;
}

enum class Strategy { Bitmap, Lists };

// The factor's columns as a compressed-column view's arrays (values unread).
struct FactorArrays {
    // The leading 0 makes n columns give n + 1 starts; an empty column repeats the start before
    // it.
    std::vector<std::int64_t> starts{0}, rows;
    std::vector<double> values;
    explicit FactorArrays(const Columns& cols) {
        for (const auto& col : cols) {
            rows.insert(rows.end(), col.begin(), col.end());
            starts.push_back(static_cast<std::int64_t>(rows.size()));
        }
        values.assign(rows.size(), 1.0);
    }
    // The order comes from the starts, not the rows, so trailing empty columns still count.
    kelmora::CompressedColumns view() const {
        return {static_cast<std::int64_t>(starts.size()) - 1, starts, rows, values};
    }
};

// Runs one strategy and returns its pattern in the numbering of linearOf, so that a result
// compares equal only if its rows come out ascending and without repeats.
Linear close(Strategy strategy, const Columns& factorCols, const Linear& requested) {
    const FactorArrays arrays(factorCols);
    const auto n = static_cast<std::int32_t>(factorCols.size());
    std::vector<kelmora::Position> positions;
    // Undoes the numbering: with n = 4, 8 gives row 7 mod 4 = 3 and column 7 / 4 = 1. Requests
    // pass on in the order given, repeats included.
    for (const std::int64_t v : requested)
        positions.push_back({static_cast<std::int32_t>((v - 1) % n), static_cast<std::int32_t>((v - 1) / n)});
    kelmora::SparsePattern closed;
    if (strategy == Strategy::Bitmap) {
        kelmora::TriangleBitmap bitmap = kelmora::makeTriangleBitmap(n);
        closed = kelmora::closePatternBitmap(arrays.view(), positions, bitmap, kelmora::systemMemory());
    } else {
        closed = kelmora::closePatternLists(arrays.view(), positions, kelmora::systemMemory());
    }
    Linear out;
    // The product is taken in 64 bits, since c·n can pass the 32-bit range.
    for (std::int32_t c = 0; c < n; ++c)
        for (const std::int32_t r : closed.colRows(c)) out.push_back(std::int64_t{c} * n + r + 1);
    return out;
}

// The temporary arrays live until the whole expression has been evaluated, so they outlast the
// check that reads them.
bool closedByCheck(const Columns& factorCols) { return kelmora::isPatternClosed(FactorArrays(factorCols).view()); }

// A band large enough that the check runs in parts on threads: closed as it
// is, open once a column in the first or the last part loses a row that its
// child holds, on one thread or eight.
TEST(ClosureCheck, OnThreadsAsOnOne) {
    const kelmora::testing::OwnedColumns band = kelmora::testing::bandFactor(6000, 800);
    // Removes the sixth entry of column c, row c + 5, and moves every later start down by one.
    // Column c − 1 still holds rows c and c + 5, which together require the missing position: for
    // c = 20, column 19 holds 20 and 25 and so needs (25, 20).
    const auto withoutRow = [&](std::int64_t c) {
        kelmora::testing::OwnedColumns l = band;
        const auto at = static_cast<std::ptrdiff_t>(l.colStarts[c] + 5);
        l.rowIndices.erase(l.rowIndices.begin() + at);
        l.values.erase(l.values.begin() + at);
        for (std::int64_t k = c + 1; k <= l.n; ++k) --l.colStarts[k];
        return l;
    };
    const kelmora::testing::OwnedColumns openEarly = withoutRow(20), openLate = withoutRow(5500);
    // The same three answers are expected for both thread counts, so a hole must be found
    // whichever part of the columns holds it.
    for (const int threads : {1, 8}) {
        EXPECT_TRUE(kelmora::isPatternClosed(kelmora::testing::viewOf(band), {}, threads)) << threads;
        EXPECT_FALSE(kelmora::isPatternClosed(kelmora::testing::viewOf(openEarly), {}, threads)) << threads;
        EXPECT_FALSE(kelmora::isPatternClosed(kelmora::testing::viewOf(openLate), {}, threads)) << threads;
    }
}

// The brute-force closure, as the positions these tests compare.
Linear bruteForceClosure(const Columns& factorCols, const Linear& requested) {
    const auto n = static_cast<std::int64_t>(factorCols.size());
    std::vector<std::pair<std::int64_t, std::int64_t>> positions;
    for (const std::int64_t v : requested) positions.push_back({(v - 1) % n, (v - 1) / n});
    // The result has one flag for each of the n² positions, at c·n + r; adding 1 to the index
    // gives the numbering used here.
    const std::vector<char> in = kelmora::testing::bruteForceClosure(FactorArrays(factorCols).view(), positions);
    Linear out;
    for (std::int64_t v = 0; v < n * n; ++v)
        if (in[static_cast<std::size_t>(v)]) out.push_back(v + 1);
    return out;
}

// One row of the table below; requested and expected both hold 1-based column-major numbers for
// the order of factor.
struct ClosureCase {
    const char* name;
    Columns factor;
    Linear requested;
    Linear expected;
};
// GoogleTest calls this to show a failing parameter by its name rather than by its raw bytes.
void PrintTo(const ClosureCase& c, std::ostream* os) { *os << c.name; }

// Closed as it stands: the single row below each diagonal pairs only with itself, giving diagonals
// that are present, such as (3, 3) from column 0.
const Columns closedFour{{0, 3}, {1, 2}, {2, 3}, {3}};
// Requesting (1, 0) sets off a chain: with row 4 of column 0 it gives (4, 1), with row 2 of column
// 1 that gives (4, 2), and with row 3 of column 2 that gives (4, 3). These are the numbers 10, 15
// and 20 in the expected list.
const Columns chainFive{{0, 4}, {1, 2}, {2, 3}, {3}, {4}};

class ClosureExamples : public ::testing::TestWithParam<ClosureCase> {};

// The brute-force closure is held to the same handwritten lists, which supports its use as the
// reference in the larger tests.
TEST_P(ClosureExamples, BothStrategiesGiveTheExactList) {
    const ClosureCase& e = GetParam();
    EXPECT_EQ(close(Strategy::Bitmap, e.factor, e.requested), e.expected);
    EXPECT_EQ(close(Strategy::Lists, e.factor, e.requested), e.expected);
    EXPECT_EQ(bruteForceClosure(e.factor, e.requested), e.expected);
}

// A table, one case to a row, as written.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    SmallPatterns, ClosureExamples,
    ::testing::Values(
        ClosureCase{"ClosedFactorUnchanged", closedFour, {}, {1, 4, 6, 7, 11, 12, 16}},
        // Visiting column 0, m = 1 pairs with g = 3 into the fill position (3, 1).
        ClosureCase{"RequestAddsFill", closedFour, {2}, {1, 2, 4, 6, 7, 8, 11, 12, 16}},
        ClosureCase{"RepeatsAndPresentAddNothing", closedFour, {2, 2, 4}, {1, 2, 4, 6, 7, 8, 11, 12, 16}},
        ClosureCase{"PairingsAllPresent", closedFour, {3}, {1, 3, 4, 6, 7, 11, 12, 16}},
        ClosureCase{"RequestedDiagonal", Columns{{0}, {1}, {2}}, {5}, {1, 5, 9}},
        ClosureCase{"RequestWithoutRowsBelow", Columns{{0}, {1}, {2}}, {3}, {1, 3, 5, 9}},
        ClosureCase{"FillChain", chainFive, {2}, {1, 2, 5, 7, 8, 10, 13, 14, 15, 19, 20, 25}},
        // Column 1 holds nothing of its own and still receives (1, 1) and (2, 1) from column 0.
        ClosureCase{"EmptyFactorColumnReceives", Columns{{0, 1, 2}, {}, {2}}, {}, {1, 2, 3, 5, 6, 9}},
        ClosureCase{"OrderOneEmpty", Columns{{}}, {}, {}},
        ClosureCase{"OrderOneRequested", Columns{{}}, {1}, {1}},
        ClosureCase{"OrderOneFactor", Columns{{0}}, {}, {1}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(ClosureExamples, WorkingListKeepsRepeatsUntilItsColumn) {
    // Working list 0 is 0, 3, 1, 1, 3 when column 0 is reached; final list 0 is 0, 1, 3.
    std::vector<std::int32_t> working{0, 3, 1, 1, 3};
    // Longer than the result and filled with another value, so leftover entries or a wrong final
    // size would show.
    std::vector<std::int32_t> target{9, 9, 9, 9, 9, 9, 9};
    kelmora::sortUniqueInto(working, target);
    EXPECT_EQ(target, (std::vector<std::int32_t>{0, 1, 3}));
    // The working list is sorted in place but keeps its repeats; only the target loses them.
    EXPECT_EQ(working, (std::vector<std::int32_t>{0, 1, 1, 3, 3}));
    std::vector<std::int32_t> empty;
    kelmora::sortUniqueInto(empty, target);
    EXPECT_TRUE(target.empty());
}

TEST(TriangleBitmap, WordCountAndPositions) {
    // The words have 64 bits: order 10 needs 55 positions and fits one word, order 11 needs 66 and
    // takes two, order 15 needs 120 and still takes two, order 16 needs 136 and takes three.
    struct {
        std::int32_t n;
        std::int64_t words;
    } cases[] = {{1, 1}, {10, 1}, {11, 2}, {15, 2}, {16, 3}};
    for (const auto& c : cases) EXPECT_EQ(kelmora::makeTriangleBitmap(c.n).wordCount, c.words) << c.n;
    // Columns follow each other without gaps; the last position is n(n+1)/2 − 1.
    EXPECT_EQ(kelmora::trianglePosition(5, 0, 0), 0);
    // The arguments are the order, the row and the column. Column 0 of order 5 takes positions 0
    // to 4, so column 1 starts at 5 with its diagonal.
    EXPECT_EQ(kelmora::trianglePosition(5, 4, 0), 4);
    EXPECT_EQ(kelmora::trianglePosition(5, 1, 1), 5);
    EXPECT_EQ(kelmora::trianglePosition(5, 4, 4), 14);
    auto bitmap = kelmora::makeTriangleBitmap(16);  // 136 positions, bits up to word 2
    // True means that the bit was newly set. (15, 15) is position 135 and (15, 14) is 134,
    // neighbours in word 2, so the last call also shows that setting one bit leaves the next one
    // clear.
    EXPECT_TRUE(kelmora::testAndSet(bitmap, 15, 15));
    EXPECT_FALSE(kelmora::testAndSet(bitmap, 15, 15));
    EXPECT_TRUE(kelmora::testAndSet(bitmap, 15, 14));
}

TEST(TriangleBitmap, TooLargeFailsAsAnAllocation) {
    // 2.9·10¹⁷ bytes: no system has them.
    EXPECT_THROW(kelmora::makeTriangleBitmap(2'147'483'647), std::bad_alloc);
}

// Random lower patterns with a full diagonal: some columns dense below it, some
// empty; `chordal` fills them into a closed (Cholesky) pattern.
Columns randomPattern(std::mt19937& rng, std::int32_t n, bool chordal) {
    // Sets keep the rows ascending and unique, even when filling inserts a row that is already
    // there.
    std::vector<std::set<std::int32_t>> cols(n);
    std::uniform_real_distribution<double> u(0, 1);
    for (std::int32_t c = 0; c < n; ++c) {
        cols[c].insert(c);
        // About 15 % of the columns are dense; of the others, 30 % get nothing below the diagonal
        // and the rest are sparse.
        const double density = u(rng) < 0.15 ? 0.6 : (u(rng) < 0.3 ? 0.0 : 0.08);
        for (std::int32_t r = c + 1; r < n; ++r)
            if (u(rng) < density) cols[c].insert(r);
    }
    // Ascending k matters: only earlier columns add to column k, so it is complete when its turn
    // comes. Inserts go to a later column a, never into the set being walked. Rows 2 and 5 of
    // column 0, for example, put row 5 into column 2.
    if (chordal)
        for (std::int32_t k = 0; k < n; ++k)
            for (const std::int32_t a : cols[k])
                for (const std::int32_t b : cols[k])
                    if (a > k && b > a) cols[a].insert(b);
    Columns out(n);
    for (std::int32_t c = 0; c < n; ++c) out[c].assign(cols[c].begin(), cols[c].end());
    return out;
}

TEST(ClosureRandomized, BothStrategiesEqualTheBruteForceClosure) {
    std::mt19937 rng(20261222);
    int closedSeen = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const std::int32_t n = 1 + static_cast<std::int32_t>(rng() % 60);
        const bool chordal = trial % 2 == 0;
        const Columns factor = randomPattern(rng, n, chordal);
        Linear requested;
        const int count = static_cast<int>(rng() % 12);
        for (int k = 0; k < count; ++k) {
            const std::int64_t a = rng() % n, b = rng() % n;
            // The smaller index becomes the column, which keeps the request in the lower triangle.
            requested.push_back(std::min(a, b) * n + std::max(a, b) + 1);
            if (k % 4 == 0) requested.push_back(requested.back());  // a repeat
        }
        const bool closedFactor = closedByCheck(factor);
        closedSeen += closedFactor;
        const Linear expected = bruteForceClosure(factor, requested);
        // A pattern is closed exactly when its closure without requests adds nothing, which gives
        // the check an independent answer to match.
        ASSERT_EQ(closedFactor, bruteForceClosure(factor, {}) == linearOf(factor)) << "trial " << trial;
        ASSERT_EQ(close(Strategy::Bitmap, factor, requested), expected) << "trial " << trial;
        ASSERT_EQ(close(Strategy::Lists, factor, requested), expected) << "trial " << trial;
    }
    // The 150 chordal trials are closed by construction, so the lower bound holds with room to
    // spare; the upper one demands that at least one open pattern was seen too.
    EXPECT_GT(closedSeen, 100);
    EXPECT_LT(closedSeen, 300);
}

Columns columnsOf(const kelmora::testing::OwnedColumns& l) {
    Columns cols(l.n);
    for (std::int64_t c = 0; c < l.n; ++c)
        for (std::int64_t p = l.colStarts[c]; p < l.colStarts[c + 1]; ++p)
            cols[c].push_back(static_cast<std::int32_t>(l.rowIndices[p]));
    return cols;
}

TEST(ClosureOfCholeskyFactor, ComesBackUnchangedAndIsClosed) {
    const auto l = kelmora::testing::choleskyFactor(kelmora::testing::gridLaplacian3d(9, 8, 7));
    const Columns factor = columnsOf(l);
    EXPECT_TRUE(closedByCheck(factor));
    EXPECT_EQ(close(Strategy::Bitmap, factor, {}), linearOf(factor));
    EXPECT_EQ(close(Strategy::Lists, factor, {}), linearOf(factor));
}

TEST(ClosureOfCholeskyFactor, OneEntryRemovedIsNotClosedAndClosesCorrectly) {
    const auto l = kelmora::testing::choleskyFactor(kelmora::testing::gridLaplacian2d(7, 7));
    Columns factor = columnsOf(l);
    // Drop the first entry that some earlier column needs: the pattern has a hole.
    bool removed = false;
    // Starting at j = 1 keeps the diagonals. Not every removal opens the pattern, so each
    // candidate is tried on a copy and kept only if the closure adds something back.
    for (std::size_t c = 0; c < factor.size() && !removed; ++c)
        for (std::size_t j = 1; j < factor[c].size() && !removed; ++j) {
            Columns holed = factor;
            holed[c].erase(holed[c].begin() + static_cast<std::ptrdiff_t>(j));
            if (bruteForceClosure(holed, {}) != linearOf(holed)) factor = holed, removed = true;
        }
    // Without a hole the rest of the test would run on a closed factor and prove nothing about
    // open ones.
    ASSERT_TRUE(removed);
    EXPECT_FALSE(closedByCheck(factor));
    // With order 49 these are the positions (2, 0) and (39, 2).
    const Linear requested{3, 2 * 49 + 40};
    const Linear expected = bruteForceClosure(factor, requested);
    EXPECT_EQ(close(Strategy::Bitmap, factor, requested), expected);
    EXPECT_EQ(close(Strategy::Lists, factor, requested), expected);
}

TEST(ClosureSize, LargerThanTenTimesTheFactorComesOutWhole) {
    // Column 0 full, the rest diagonal only: the closure is the whole triangle,
    // n(n+1)/2 = 5050 positions against nnz(L) = 199.
    const std::int32_t n = 100;
    Columns factor(n);
    // Any two rows a < b of this column require (b, a), so column 0 alone fills every later
    // column.
    for (std::int32_t r = 0; r < n; ++r) factor[0].push_back(r);
    for (std::int32_t c = 1; c < n; ++c) factor[c].push_back(c);
    const Linear expected = bruteForceClosure(factor, {});
    ASSERT_EQ(expected.size(), 5050u);
    EXPECT_EQ(close(Strategy::Bitmap, factor, {}), expected);
    EXPECT_EQ(close(Strategy::Lists, factor, {}), expected);
}

// The closure of a path factor with every (i, 0) requested: the whole triangle.
std::int64_t closeWithLimit(Strategy strategy, std::int32_t n, std::int64_t limit) {
    // Row c + 1 of column c hands each row below the diagonal on to column c + 1. The requests
    // fill column 0, and so every later column fills in turn. Returns the number of entries, or
    // lets PatternLimitReached through when the limit is passed.
    Columns factor(n);
    for (std::int32_t c = 0; c < n; ++c) factor[c] = c + 1 < n ? std::vector<std::int32_t>{c, c + 1} : std::vector{c};
    std::vector<kelmora::Position> requested;
    for (std::int32_t r = 0; r < n; ++r) requested.push_back({r, 0});
    const FactorArrays arrays(factor);
    kelmora::SparsePattern closed;
    if (strategy == Strategy::Bitmap) {
        kelmora::TriangleBitmap bitmap = kelmora::makeTriangleBitmap(n);
        closed = kelmora::closePatternBitmap(arrays.view(), requested, bitmap, kelmora::systemMemory(), {}, limit);
    } else {
        closed = kelmora::closePatternLists(arrays.view(), requested, kelmora::systemMemory(), {}, limit);
    }
    return closed.numEntries();
}

// The closure gives up once the pattern is known to pass its limit, having
// counted no further than the limit's worth of entries, and never refuses a
// pattern that fits: a limit of exactly the pattern's size passes.
TEST(ClosureSize, StopsAtItsEntryLimitAndNotBefore) {
    const std::int32_t n = 3000;
    const std::int64_t whole = std::int64_t{n} * (n + 1) / 2;
    for (const Strategy strategy : {Strategy::Bitmap, Strategy::Lists}) {
        EXPECT_EQ(closeWithLimit(strategy, n, whole), whole);
        // One entry short, half the pattern and a small fraction of it: the closure has to stop
        // near the end, midway and early.
        for (const std::int64_t limit : {whole - 1, whole / 2, std::int64_t{100000}}) {
            try {
                closeWithLimit(strategy, n, limit);
                ADD_FAILURE() << "limit " << limit << " passed";
            } catch (const kelmora::PatternLimitReached& reached) {
                // The reported count must itself prove that the limit was passed. With the limit
                // 100000 it may be at most 106000, far below the 4501500 entries of the whole
                // triangle, so a closure that finished before checking would fail.
                EXPECT_GT(reached.entries, limit);
                // Each list's count is checked when it is compacted or final.
                EXPECT_LE(reached.entries, limit + 2 * n) << "limit " << limit;
            }
        }
    }
}

}  // namespace
