// A call asked to stop: at the k-th question, for several k, it throws
// Interrupted, having created its result once, and leaves nothing allocated
// (LeakSanitizer checks that in the sanitizer build).

#include <gtest/gtest.h>

#include "cholmod_factor.hpp"
#include "driver_call.hpp"

namespace {

TEST(Interrupt, StopsAtTheQuestionItIsAskedAndReleasesEverything) {
    const auto l = kelmora::testing::choleskyFactor(kelmora::testing::gridLaplacian3d(20, 20, 20));
    // Rows come first, then columns, all 1-based: the second list asks for (8000, 1) and (7,
    // 2000), where 8000 = 20·20·20 is the last row.
    for (const std::vector<double>& pairs : {std::vector<double>{}, std::vector<double>{8000, 7, 1, 2000}}) {
        int asked = 0;
        kelmora::CallOptions options;
        // The count rises from 0 and so never equals -1: this run goes to its end and only counts
        // the questions.
        options.stopRequested = [&] { return ++asked == -1; };
        kelmora::testing::OwnedColumns z;
        // The returned columns view z's own vectors, so z has to outlive each call that writes
        // through them.
        const auto createResult = [&](std::int64_t n, std::int64_t m) {
            z.colStarts.assign(n + 1, 0);
            z.rowIndices.assign(m, 0);
            z.values.assign(m, 0.0);
            return kelmora::ResultColumns{z.colStarts, z.rowIndices, z.values};
        };
        kelmora::runSelectedInverse(kelmora::testing::viewOf(l), pairs, static_cast<std::int64_t>(pairs.size() / 2),
                                    options, createResult);
        // Kept apart from the counter, which the loop below resets for each k.
        const int questions = asked;
        ASSERT_GT(questions, 20) << "a call of this size is asked often";
        for (const int k : {1, 2, questions / 2, questions}) {
            asked = 0;
            int created = 0;
            options.stopRequested = [&] { return ++asked == k; };
            EXPECT_THROW(kelmora::runSelectedInverse(kelmora::testing::viewOf(l), pairs,
                                                     static_cast<std::int64_t>(pairs.size() / 2), options,
                                                     [&](std::int64_t n, std::int64_t m) {
                                                         ++created;
                                                         return createResult(n, m);
                                                     }),
                         kelmora::Interrupted)
                << "question " << k;
            // Equality also shows that nothing was asked again after the answer was yes.
            EXPECT_EQ(asked, k);
            // This holds for k = 1 too, so the result must exist before the first question.
            EXPECT_EQ(created, 1);
        }
    }
}

}  // namespace
