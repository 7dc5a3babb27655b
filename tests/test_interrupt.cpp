// A call asked to stop: at the k-th question, for several k, it throws
// Interrupted, having created its result once, and leaves nothing allocated
// (LeakSanitizer checks that in the sanitizer build).

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "cholmod_factor.hpp"
#include "driver_call.hpp"

namespace {

// The driver with `pairs`, stopped at question `stopAt` (never when 0); counts
// the questions and notes how many came before the result was created.
struct StoppedCall {
    int asked = 0, askedBeforeResult = -1, created = 0;
    bool interrupted = false;
};

StoppedCall callStoppedAt(const kelmora::testing::OwnedColumns& l, const std::vector<double>& pairs, int stopAt,
                          std::optional<double> strategy = std::nullopt) {
    StoppedCall call;
    kelmora::CallOptions options;
    options.strategy = strategy;
    options.stopRequested = [&] { return ++call.asked == stopAt; };
    kelmora::testing::OwnedColumns z;
    try {
        kelmora::runSelectedInverse(kelmora::testing::viewOf(l), pairs, static_cast<std::int64_t>(pairs.size() / 2),
                                    options, [&](std::int64_t n, std::int64_t m) {
                                        ++call.created;
                                        call.askedBeforeResult = call.asked;
                                        z.colStarts.assign(n + 1, 0);
                                        z.rowIndices.assign(m, 0);
                                        z.values.assign(m, 0.0);
                                        return kelmora::ResultColumns{z.colStarts, z.rowIndices, z.values};
                                    });
    } catch (const kelmora::Interrupted&) {
        call.interrupted = true;
    }
    return call;
}

TEST(Interrupt, StopsAtTheQuestionItIsAskedAndReleasesEverything) {
    const auto l = kelmora::testing::choleskyFactor(kelmora::testing::gridLaplacian3d(20, 20, 20));
    for (const std::vector<double>& pairs : {std::vector<double>{}, std::vector<double>{8000, 7, 1, 2000}}) {
        const StoppedCall whole = callStoppedAt(l, pairs, 0);
        ASSERT_FALSE(whole.interrupted);
        ASSERT_GT(whole.asked, 20) << "a call of this size is asked often";
        // The check of L's pattern asks too, before the result exists.
        ASSERT_GT(whole.askedBeforeResult, 0);
        for (const int k : {1, 2, whole.askedBeforeResult, whole.askedBeforeResult + 1, whole.asked / 2, whole.asked}) {
            const StoppedCall stopped = callStoppedAt(l, pairs, k);
            EXPECT_TRUE(stopped.interrupted) << "question " << k;
            EXPECT_EQ(stopped.asked, k);
            EXPECT_EQ(stopped.created, k > whole.askedBeforeResult ? 1 : 0) << "question " << k;
        }
    }
}

// Far-apart pairs make the closure most of a call's work: it asks as it grows
// the pattern, with either strategy, and a stop there leaves no result made.
TEST(Interrupt, TheClosureAsksAndStopsBeforeTheResultExists) {
    const auto l = kelmora::testing::choleskyFactor(kelmora::testing::gridLaplacian2d(120, 120));
    std::vector<double> rows, cols;
    for (int k = 0; k < 400; ++k) {
        rows.push_back(1 + (k * 7919) % 14400);
        cols.push_back(1 + (k * 104729) % 14400);
    }
    rows.insert(rows.end(), cols.begin(), cols.end());
    for (const double strategy : {1.0, 0.0}) {
        const StoppedCall whole = callStoppedAt(l, rows, 0, strategy);
        ASSERT_FALSE(whole.interrupted);
        EXPECT_GE(whole.askedBeforeResult, 10) << "strategy " << strategy;
        const StoppedCall stopped = callStoppedAt(l, rows, whole.askedBeforeResult / 2, strategy);
        EXPECT_TRUE(stopped.interrupted);
        EXPECT_EQ(stopped.created, 0);
    }
}

}  // namespace
