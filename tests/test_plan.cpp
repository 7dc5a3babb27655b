// A plan made once for a pattern, then used for many factors of it: the bits
// of a fresh call each time, the cost of that call, and a clear refusal for a
// factor of another pattern.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cholmod_factor.hpp"
#include "driver/result_vectors.hpp"
#include "driver_call.hpp"
#include "same_bits.hpp"

using kelmora::testing::callDriver;
using kelmora::testing::callPlan;
using kelmora::testing::differingBits;
using kelmora::testing::OwnedColumns;
using kelmora::testing::randomPairs;
using kelmora::testing::viewOf;

namespace {

// Another factor of L's pattern, as the next θ of a loop gives one: every
// value changed, the diagonal kept positive.
OwnedColumns otherValues(const OwnedColumns& l, int k) {
    OwnedColumns other = l;
    for (std::int64_t c = 0; c < l.n; ++c)
        for (std::int64_t p = l.colStarts[c]; p < l.colStarts[c + 1]; ++p)
            other.values[p] *=
                p == l.colStarts[c] ? 1.0 + 0.125 * k : 1.0 - 0.25 * k + 0.001 * static_cast<double>(c % 5);
    return other;
}

void expectSameResult(const OwnedColumns& got, const OwnedColumns& expected, const std::string& what) {
    EXPECT_EQ(got.colStarts, expected.colStarts) << what;
    EXPECT_EQ(got.rowIndices, expected.rowIndices) << what;
    EXPECT_EQ(differingBits(got.values, expected.values), 0u) << what;
}

struct PlanCase {
    const char* name;
    OwnedColumns l;
    int requests;
    int threads;
};

std::vector<PlanCase> planCases() {
    using namespace kelmora::testing;
    const OwnedColumns grid2d = choleskyFactor(gridLaplacian2d(14, 11));
    const OwnedColumns grid3d = choleskyFactor(gridLaplacian3d(18, 18, 18), Ordering::Metis);
    return {
        {"2-D grid, L's own pattern", grid2d, 0, 1},
        {"2-D grid, 40 pairs", grid2d, 40, 1},
        {"3-D grid, 8 threads", grid3d, 0, 8},
        {"3-D grid, 30 pairs, 8 threads", grid3d, 30, 8},
    };
}

kelmora::CallOptions withThreads(int threads) {
    kelmora::CallOptions options;
    options.threads = threads;
    return options;
}

// The result as a caller reads it, through its view.
OwnedColumns ownedCopy(const kelmora::ResultVectors& z) {
    const kelmora::CompressedColumns v = z.view();
    return OwnedColumns{v.n,
                        {v.colStarts.begin(), v.colStarts.end()},
                        {v.rowIndices.begin(), v.rowIndices.end()},
                        {v.values.begin(), v.values.end()}};
}

}  // namespace

TEST(Plan, ReusedForFactorsOfItsPatternGivesAFreshCallsBitsAndCost) {
    for (const PlanCase& c : planCases()) {
        const std::vector<double> pairs = randomPairs(c.l.n, c.requests, 3);
        const kelmora::CallOptions options = withThreads(c.threads);
        kelmora::SelectedInversePlan plan = kelmora::planSelectedInverse(viewOf(c.l), pairs, c.requests, options);
        if (c.threads > 1) {
            EXPECT_GT(plan.threads(), 1) << c.name;
        }
        const kelmora::SelectedInverseCost fresh =
            kelmora::selectedInverseCost(viewOf(c.l), pairs, c.requests, options);
        EXPECT_EQ(plan.cost().entries, fresh.entries) << c.name;
        EXPECT_EQ(plan.cost().terms, fresh.terms) << c.name;
        EXPECT_EQ(plan.order(), c.l.n);
        for (int k = 0; k < 3; ++k) {
            const OwnedColumns l = otherValues(c.l, k);
            const kelmora::testing::DriverResult onPlan = callPlan(plan, viewOf(l));
            EXPECT_EQ(onPlan.createCalls, 1);
            EXPECT_EQ(static_cast<std::int64_t>(onPlan.z.values.size()), fresh.entries);
            expectSameResult(onPlan.z, callDriver(viewOf(l), pairs, options).z,
                             std::string(c.name) + ", factor " + std::to_string(k));
        }
    }
}

// A C++ caller's result in the module's vectors, which the driver finds
// unwritten: a call's bits, and on a plan the same record takes each factor's
// in turn, every entry written again.
TEST(Plan, ItsCallsAndAFreshCallFillResultVectors) {
    for (const PlanCase& c : planCases()) {
        const std::vector<double> pairs = randomPairs(c.l.n, c.requests, 3);
        const kelmora::CallOptions options = withThreads(c.threads);
        kelmora::ResultVectors z;
        kelmora::runSelectedInverse(viewOf(c.l), pairs, c.requests, options, z.creator());
        const OwnedColumns expected = callDriver(viewOf(c.l), pairs, options).z;
        expectSameResult(ownedCopy(z), expected, std::string(c.name) + ", a fresh call");
        kelmora::SelectedInversePlan plan = kelmora::planSelectedInverse(viewOf(c.l), pairs, c.requests, options);
        for (int k = 1; k < 3; ++k) {
            const OwnedColumns l = otherValues(c.l, k);
            kelmora::runSelectedInverse(plan, viewOf(l), z.creator());
            expectSameResult(ownedCopy(z), callDriver(viewOf(l), pairs, options).z,
                             std::string(c.name) + ", factor " + std::to_string(k) + " on the plan");
        }
    }
}

// A loop that gives the plan L's values alone: the values of the call with
// the factor, on the plan's pattern, in the plan's arithmetic, whichever kind
// of call came before.
TEST(Plan, ValuesAloneGiveTheBitsOfTheCallWithTheFactor) {
    for (const PlanCase& c : planCases()) {
        for (const kelmora::Arithmetic arithmetic : {kelmora::Arithmetic::Exact, kelmora::Arithmetic::Scaled}) {
            const std::vector<double> pairs = randomPairs(c.l.n, c.requests, 3);
            kelmora::CallOptions options = withThreads(c.threads);
            options.arithmetic = arithmetic;
            kelmora::SelectedInversePlan plan = kelmora::planSelectedInverse(viewOf(c.l), pairs, c.requests, options);
            std::vector<double> values(static_cast<std::size_t>(plan.cost().entries));
            for (int k = 0; k < 3; ++k) {
                const OwnedColumns l = otherValues(c.l, k);
                const std::string what = std::string(c.name) + ", factor " + std::to_string(k) +
                                         (arithmetic == kelmora::Arithmetic::Scaled ? ", scaled" : ", exact");
                kelmora::runSelectedInverse(plan, l.values, values);
                const OwnedColumns withFactor = callPlan(plan, viewOf(l)).z;
                const kelmora::CompressedColumns p = plan.pattern();
                EXPECT_EQ(p.n, c.l.n) << what;
                EXPECT_EQ(std::vector<std::int64_t>(p.colStarts.begin(), p.colStarts.end()), withFactor.colStarts)
                    << what;
                EXPECT_EQ(std::vector<std::int64_t>(p.rowIndices.begin(), p.rowIndices.end()), withFactor.rowIndices)
                    << what;
                EXPECT_EQ(differingBits(values, withFactor.values), 0u) << what;
            }
        }
    }
}

// Values alone are checked for their counts and nothing else; a refused call
// writes nothing.
TEST(Plan, ValuesAloneRefusesArraysOfOtherSizes) {
    const OwnedColumns chain{4, {0, 2, 4, 6, 7}, {0, 1, 1, 2, 2, 3, 3}, {2, 1, 2, 1, 2, 1, 2}};
    kelmora::SelectedInversePlan plan = kelmora::planSelectedInverse(viewOf(chain), {}, 0, {});
    struct Refused {
        std::size_t factorValues, resultValues;
        std::string message;
    };
    const std::vector<Refused> cases = {
        {6, 7, "The factor's value array holds 6 values; the plan's factor stores 7 entries."},
        {0, 7, "The factor's value array holds 0 values; the plan's factor stores 7 entries."},
        {7, 6, "The result's value array holds 6 values; the plan's pattern has 7 entries."},
        {7, 8, "The result's value array holds 8 values; the plan's pattern has 7 entries."},
    };
    for (const Refused& c : cases) {
        const std::vector<double> factorValues(chain.values.begin(),
                                               chain.values.begin() + static_cast<std::ptrdiff_t>(c.factorValues));
        std::vector<double> values(c.resultValues, -1.0);
        try {
            kelmora::runSelectedInverse(plan, factorValues, values);
            ADD_FAILURE() << c.message << ": not refused";
        } catch (const std::invalid_argument& refusal) {
            EXPECT_EQ(refusal.what(), c.message);
        }
        EXPECT_EQ(values, std::vector<double>(c.resultValues, -1.0)) << c.message;
    }
    // More of L's values than its entries: the first nnz(L) are L's.
    std::vector<double> longer = chain.values;
    longer.push_back(99.0);
    std::vector<double> values(7);
    kelmora::runSelectedInverse(plan, longer, values);
    EXPECT_EQ(differingBits(values, callDriver(viewOf(chain), {}, {}).z.values), 0u);
    kelmora::SelectedInversePlan taken = std::move(plan);
    EXPECT_EQ(plan.pattern().n, 0);
    try {
        kelmora::runSelectedInverse(plan, chain.values, values);
        ADD_FAILURE() << "a moved-from plan: not refused";
    } catch (const std::invalid_argument& refusal) {
        EXPECT_EQ(std::string(refusal.what()), "The plan is empty (moved from); make a plan first.");
    }
}

// A call stopped inside the kernel leaves the plan as good as new.
TEST(Plan, UsableAgainAfterAStoppedCall) {
    const OwnedColumns l = kelmora::testing::choleskyFactor(kelmora::testing::gridLaplacian3d(18, 18, 18));
    const OwnedColumns other = otherValues(l, 1);
    for (const int threads : {1, 8}) {
        kelmora::SelectedInversePlan plan = kelmora::planSelectedInverse(viewOf(l), {}, 0, withThreads(threads));
        const OwnedColumns expected = callDriver(viewOf(other), {}, withThreads(threads)).z;
        // The kernel asks every question after the result was made: from the
        // stopAt-th, every answer is stop. One thread asks 9 of them here; on
        // threads the caller asks as it waits, 2 to 13 times in a call that is
        // not stopped, so a call may end before its stopAt-th question.
        for (const int stopAt : {1, 2, 3, 5, 8}) {
            kelmora::testing::DriverResult stopped;
            int askedSinceCreated = 0;
            const kelmora::CreateResult create = kelmora::testing::resultInto(stopped);
            bool interrupted = false;
            try {
                kelmora::runSelectedInverse(plan, viewOf(l), create,
                                            [&] { return stopped.createCalls > 0 && ++askedSinceCreated >= stopAt; });
            } catch (const kelmora::Interrupted&) {
                interrupted = true;
            }
            EXPECT_TRUE(interrupted || (threads > 1 && askedSinceCreated < stopAt))
                << threads << " threads, stopped at question " << stopAt;
            std::size_t written = 0;
            for (const double v : stopped.z.values) written += v != -1.0;
            EXPECT_GT(written, 0u);
            expectSameResult(callPlan(plan, viewOf(other)).z, expected,
                             std::to_string(threads) + " threads, stopped at question " + std::to_string(stopAt));
        }
        // The same for calls on L's values alone, which ask from the start.
        for (const int stopAt : {1, 2, 4}) {
            std::vector<double> values(static_cast<std::size_t>(plan.cost().entries), -1.0);
            int asked = 0;
            bool interrupted = false;
            try {
                kelmora::runSelectedInverse(plan, l.values, values, [&] { return ++asked >= stopAt; });
            } catch (const kelmora::Interrupted&) {
                interrupted = true;
            }
            const std::string what =
                std::to_string(threads) + " threads, values alone, stopped at question " + std::to_string(stopAt);
            EXPECT_TRUE(interrupted || (threads > 1 && asked < stopAt)) << what;
            kelmora::runSelectedInverse(plan, other.values, values);
            EXPECT_EQ(differingBits(values, expected.values), 0u) << what;
        }
    }
}

// Plans share nothing: one per thread, all at once.
TEST(Plan, SeparatePlansOnSeveralThreadsAtOnce) {
    const OwnedColumns l = kelmora::testing::choleskyFactor(kelmora::testing::gridLaplacian2d(40, 40));
    const std::vector<double> pairs = randomPairs(l.n, 25, 11);
    std::vector<OwnedColumns> expected;
    for (int k = 0; k < 3; ++k) expected.push_back(callDriver(viewOf(otherValues(l, k)), pairs, {}).z);
    std::vector<std::size_t> differing(4, 0);
    std::vector<std::thread> callers;
    for (std::size_t t = 0; t < differing.size(); ++t)
        callers.emplace_back([&, t] {
            kelmora::SelectedInversePlan plan = kelmora::planSelectedInverse(viewOf(l), pairs, 25, {});
            for (int round = 0; round < 5; ++round)
                for (int k = 0; k < 3; ++k) {
                    const OwnedColumns z = callPlan(plan, viewOf(otherValues(l, k))).z;
                    differing[t] +=
                        differingBits(z.values, expected[k].values) + (z.rowIndices != expected[k].rowIndices);
                }
        });
    for (std::thread& caller : callers) caller.join();
    for (std::size_t t = 0; t < differing.size(); ++t) EXPECT_EQ(differing[t], 0u) << "thread " << t;
}

// On a factor large enough that its rows are compared in parts on the
// plan's threads, the first differing row is the one named, as a pass in
// order names it.
TEST(Plan, NamesTheFirstDifferingRowOfALargeFactor) {
    const OwnedColumns band = kelmora::testing::bandFactor(6000, 800);
    const auto withLastRowMoved = [](OwnedColumns l, std::int64_t column) {
        ++l.rowIndices[static_cast<std::size_t>(l.colStarts[column + 1] - 1)];
        return l;
    };
    const OwnedColumns lateOnly = withLastRowMoved(band, 4000);
    const OwnedColumns early = withLastRowMoved(lateOnly, 10);
    const std::string another = " the plan was made for a factor of another pattern; make a plan for this one.";
    kelmora::CallOptions options;
    options.threads = 8;
    kelmora::SelectedInversePlan plan = kelmora::planSelectedInverse(viewOf(band), {}, 0, options);
    const auto refusal = [&](const OwnedColumns& factor) -> std::string {
        try {
            callPlan(plan, viewOf(factor));
        } catch (const std::invalid_argument& error) {
            return error.what();
        }
        return "accepted";
    };
    EXPECT_EQ(refusal(lateOnly),
              "Column 4001 of the factor stores row 4802 where the plan's stores row 4801:" + another);
    EXPECT_EQ(refusal(early), "Column 11 of the factor stores row 812 where the plan's stores row 811:" + another);
}

// L of a 4×4 chain, and factors of the same order whose pattern differs.
TEST(Plan, RefusesAFactorOfAnotherPattern) {
    const OwnedColumns chain{4, {0, 2, 4, 6, 7}, {0, 1, 1, 2, 2, 3, 3}, {2, 1, 2, 1, 2, 1, 2}};
    const std::string another = " the plan was made for a factor of another pattern; make a plan for this one.";
    struct Refused {
        const char* name;
        OwnedColumns factor;
        std::string message;
    };
    const std::vector<Refused> cases = {
        {"another order",
         {3, {0, 2, 4, 5}, {0, 1, 1, 2, 2}, {2, 1, 2, 1, 2}},
         "The factor's order is 3, the plan's 4:" + another},
        {"another count in a column",
         {4, {0, 3, 5, 7, 8}, {0, 1, 2, 1, 2, 2, 3, 3}, {2, 1, 1, 2, 1, 2, 1, 2}},
         "Column 1 of the factor stores another count of entries than the plan's:" + another},
        {"another row, the same counts",
         {4, {0, 2, 4, 6, 7}, {0, 2, 1, 2, 2, 3, 3}, {2, 1, 2, 1, 2, 1, 2}},
         "Column 1 of the factor stores row 3 where the plan's stores row 2:" + another},
        {"fewer values than entries",
         {4, {0, 2, 4, 6, 7}, {0, 1, 1, 2, 2, 3, 3}, {2, 1, 2, 1, 2, 1}},
         "The factor's row or value array is shorter than its 7 stored entries."},
    };
    kelmora::SelectedInversePlan plan = kelmora::planSelectedInverse(viewOf(chain), {}, 0, {});
    for (const Refused& c : cases) {
        kelmora::testing::DriverResult out;
        try {
            kelmora::runSelectedInverse(plan, viewOf(c.factor), kelmora::testing::resultInto(out));
            ADD_FAILURE() << c.name << ": not refused";
        } catch (const std::invalid_argument& refusal) {
            EXPECT_EQ(refusal.what(), c.message) << c.name;
        }
        EXPECT_EQ(out.createCalls, 0) << c.name;
    }
    // Messages count as the plan's options do.
    kelmora::CallOptions fromZero;
    fromZero.indexBase = 0;
    kelmora::SelectedInversePlan zeroBased = kelmora::planSelectedInverse(viewOf(chain), {}, 0, fromZero);
    kelmora::testing::DriverResult out;
    try {
        kelmora::runSelectedInverse(zeroBased, viewOf(cases[2].factor), kelmora::testing::resultInto(out));
        ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& refusal) {
        EXPECT_EQ(std::string(refusal.what()),
                  "Column 0 of the factor stores row 2 where the plan's stores row 1:" + another);
    }
    // The plan still serves its own pattern, and a moved-from one nothing.
    EXPECT_EQ(callPlan(plan, viewOf(chain)).createCalls, 1);
    kelmora::SelectedInversePlan taken = std::move(plan);
    EXPECT_THROW(callPlan(plan, viewOf(chain)), std::invalid_argument);
    EXPECT_EQ(callPlan(taken, viewOf(chain)).createCalls, 1);
}
