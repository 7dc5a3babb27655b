// The kernel on several threads: the same bits as the entry-by-entry recursion
// for every thread count, with thresholds small enough that small factors take
// every path (shared supernodes split in panels, single supernodes, bundled
// subtrees); the driver's thread count; stopping a threaded call; refused counts.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <sched.h>

#include "cholmod_factor.hpp"
#include "driver/call_steps.hpp"
#include "driver_call.hpp"
#include "owned_columns.hpp"
#include "inverse/kernel_schedule.hpp"
#include "inverse/kernel_steps.hpp"
#include "inverse/selected_inverse.hpp"
#include "pattern/factor_parents.hpp"
#include "reference_kernel.hpp"
#include "same_bits.hpp"

using kelmora::testing::NamedMatrix;
using kelmora::testing::OwnedColumns;

using kelmora::testing::differingBits;
using kelmora::testing::randomPairs;

namespace {

// The single thread runs under the same small thresholds as the others, and 3 covers a count that
// is not a power of two.
constexpr int threadCounts[] = {1, 2, 3, 4, 8};

// Small thresholds: most supernodes are shared, many subtrees are bundled.
kelmora::KernelTuning smallTuning(int threads) {
    kelmora::KernelTuning tuning;
    tuning.threads = threads;
    tuning.threadedWork = 0;
    tuning.threadedWorkPerColumn = 0;
    tuning.grain = 4096;
    tuning.soloOrder = 24;
    tuning.sharedWork = 16384;
    return tuning;
}

class ThreadsAgainstOracle : public ::testing::TestWithParam<NamedMatrix> {};

TEST_P(ThreadsAgainstOracle, SameBitsForEveryThreadCount) {
    OwnedColumns l = kelmora::testing::choleskyFactor(GetParam().a, GetParam().ordering);
    for (const auto& [requests, arithmetic] :
         {std::pair{0, kelmora::Arithmetic::Exact}, std::pair{40, kelmora::Arithmetic::Exact},
          std::pair{40, kelmora::Arithmetic::Scaled}}) {
        const OwnedColumns pattern = kelmora::testing::callDriver(l, randomPairs(l.n, requests, 5)).z;
        OwnedColumns expected = pattern;
        kelmora::testing::computeSelectedInverseByEntry(l, expected, arithmetic);
        for (const int threads : threadCounts) {
            const kelmora::KernelTuning tuning = smallTuning(threads);
            const auto plan = kelmora::testing::planOn(l, pattern, tuning);
            ASSERT_EQ(plan.threads, threads);
            std::size_t split = 0;
            for (const std::uint8_t s : plan.sharedSupernode) split += s;
            if (threads > 1) {
                EXPECT_GT(split, 0u) << "some supernode is shared";
            }
            for (const kelmora::VectorTarget target : kelmora::testing::vectorTargets())
                EXPECT_EQ(differingBits(kelmora::testing::kernelOnPattern(l, pattern, target, -2.0, tuning, arithmetic),
                                        expected.values),
                          0u)
                    << requests << " requests, " << threads << " threads, target " << static_cast<int>(target)
                    << ", arithmetic " << static_cast<int>(arithmetic);
        }
    }
}

using kelmora::testing::Ordering;
// The matrices are built here, but each test body factors its own. The lambda turns the name into
// the test's suffix, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Factors, ThreadsAgainstOracle,
    ::testing::Values(NamedMatrix{"Grid2dAmd", kelmora::testing::gridLaplacian2d(40, 37), Ordering::Amd},
                      NamedMatrix{"Grid3dAmd", kelmora::testing::gridLaplacian3d(11, 10, 12), Ordering::Amd},
                      NamedMatrix{"Grid3dMetis", kelmora::testing::gridLaplacian3d(12, 12, 12), Ordering::Metis},
                      NamedMatrix{"RandomSparse", kelmora::testing::randomSpd(500, 3, 23), Ordering::Amd},
                      NamedMatrix{"MixedSupernodes", kelmora::testing::mixedSupernodeMatrix(), Ordering::Amd}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Threads, NaNAndInfinitiesCarryTheSameBits) {
    OwnedColumns l = kelmora::testing::choleskyFactor(kelmora::testing::gridLaplacian3d(10, 10, 10), Ordering::Metis);
    // The first stored entry of a column of L is its diagonal. Dividing by 0.0 and by -0.0 gives
    // infinities of opposite sign, and combining those gives NaNs, so both kinds can spread
    // through the result. Columns 500 and 997 of 1000 are changed, before the copy below, so that
    // the reference and the kernel see the same factor.
    l.values[l.colStarts[l.n / 2]] = 0.0;
    l.values[l.colStarts[l.n - 3]] = -0.0;
    OwnedColumns expected = l;
    kelmora::testing::computeSelectedInverseByEntry(l, expected);
    for (const int threads : threadCounts)
        EXPECT_EQ(differingBits(kelmora::testing::kernelOnPattern(l, l, std::nullopt, 1.0, smallTuning(threads)),
                                expected.values),
                  0u)
            << threads << " threads";
}

// The driver on `threads` threads; `narrow`, when given, holds L's rows as 32-bit
// integers, which the call reads instead.
OwnedColumns driverWithThreads(const OwnedColumns& l, const std::vector<double>& pairs, int threads,
                               const std::vector<std::int32_t>* narrow = nullptr) {
    kelmora::CallOptions options;
    options.threads = threads;
    return kelmora::testing::callDriver(narrow ? kelmora::testing::viewOf(l, *narrow) : kelmora::testing::viewOf(l),
                                        pairs, options)
        .z;
}

// A forest: its roots go to the threads bundled, as small subtrees do, a few
// tasks in all rather than one for each block (blocks far below the grain of
// 4096 terms); and the bits are one thread's.
TEST(Threads, ForestsAreBundledAndGiveTheSameBits) {
    for (const std::int64_t block : {1, 3, 8, 20}) {
        const OwnedColumns l = kelmora::testing::blockDiagonalFactor(6000 / block, block);
        OwnedColumns expected = l;
        kelmora::testing::computeSelectedInverseByEntry(l, expected);
        for (const int threads : threadCounts) {
            std::vector<std::int64_t> starts = l.colStarts, rows = l.rowIndices;
            std::vector<double> z(rows.size(), 1.0);
            const auto plan = kelmora::testing::planOn(l, l, smallTuning(threads));
            kelmora::KernelWorkspace ws = kelmora::makeKernelWorkspace(plan, kelmora::systemMemory());
            kelmora::computeSelectedInverse(plan, kelmora::testing::viewOf(l), kelmora::ResultColumns{starts, rows, z},
                                            ws);
            EXPECT_EQ(differingBits(z, expected.values), 0u) << "blocks of " << block << ", " << threads << " threads";
            if (threads > 1 && block < 20) {
                EXPECT_LE(plan.schedule.tasks, 64) << "blocks of " << block << ", " << threads << " threads";
            }
        }
    }
}

TEST(Threads, TheDriversCountGivesTheSameResult) {
    const OwnedColumns l = kelmora::testing::choleskyFactor(kelmora::testing::gridLaplacian3d(18, 18, 18));
    for (const int requests : {0, 30}) {
        const std::vector<double> pairs = randomPairs(l.n, requests, 9);
        const OwnedColumns one = driverWithThreads(l, pairs, 1);
        // The 0 asks for one thread per hardware thread, so the count it tests depends on the
        // machine, and the result must not.
        for (const int threads : {2, 8, 0}) {
            const OwnedColumns many = driverWithThreads(l, pairs, threads);
            EXPECT_EQ(many.colStarts, one.colStarts);
            EXPECT_EQ(many.rowIndices, one.rowIndices);
            EXPECT_EQ(differingBits(many.values, one.values), 0u) << requests << " requests, " << threads << " threads";
        }
        const std::vector<std::int32_t> narrow = kelmora::testing::narrowRows(l);
        const OwnedColumns fromNarrowRows = driverWithThreads(l, pairs, 8, &narrow);
        EXPECT_EQ(fromNarrowRows.rowIndices, one.rowIndices);
        EXPECT_EQ(differingBits(fromNarrowRows.values, one.values), 0u) << requests << " requests, 32-bit rows";
    }
}

// An allocator with malloc's alignment of 16 bytes and not 64, as a host's may
// give: every dense block of every area still starts on a line, and the region
// that holds them still holds all of them (AddressSanitizer's builds check).
void* offLine(std::size_t bytes) {
    auto* block = static_cast<std::byte*>(std::aligned_alloc(64, (bytes + 16 + 63) / 64 * 64));
    return block ? block + 16 : nullptr;
}
void releaseOffLine(void* block, std::size_t) { std::free(static_cast<std::byte*>(block) - 16); }

TEST(Threads, TheirBlocksStartOnLinesWhateverTheAllocator) {
    const kelmora::HostMemory memory{offLine, releaseOffLine};
    const OwnedColumns l = kelmora::testing::choleskyFactor(kelmora::testing::gridLaplacian3d(12, 12, 12));
    OwnedColumns expected = l;
    kelmora::testing::computeSelectedInverseByEntry(l, expected);
    const auto onLine = [](const double* p) { return reinterpret_cast<std::uintptr_t>(p) % 64 == 0; };
    for (const int threads : {1, 3}) {
        const auto plan = kelmora::testing::planOn(l, l, smallTuning(threads));
        kelmora::KernelWorkspace ws = kelmora::makeKernelWorkspace(plan, memory);
        for (const kelmora::kernel::WorkArea& area : ws.areas)
            for (const double* block : {area.block, area.cache.previous.block, area.cache.kept.blocks})
                EXPECT_TRUE(!block || onLine(block)) << threads << " threads";
        std::vector<std::int64_t> starts = l.colStarts, rows = l.rowIndices;
        std::vector<double> z(rows.size(), 1.0);
        kelmora::computeSelectedInverse(plan, kelmora::testing::viewOf(l), kelmora::ResultColumns{starts, rows, z}, ws);
        EXPECT_EQ(differingBits(z, expected.values), 0u) << threads << " threads";
    }
}

// What the threads add to a one-thread call's dense blocks (two for each
// thread, two for the supernodes they share) stays within one block of the
// largest supernode per thread, with the default tuning.
TEST(Threads, TheirBlocksStayWithinTheLargestBlockEach) {
    const OwnedColumns l = kelmora::testing::choleskyFactor(kelmora::testing::gridLaplacian3d(20, 20, 20));
    const auto blockDoubles = [](const kelmora::KernelPlan& plan) {
        return 2 * plan.threads * plan.ownBlocks.blockSize() +
               (plan.threads > 1 ? 2 * plan.sharedBlocks.blockSize() : 0);
    };
    kelmora::KernelTuning tuning;
    const auto onePlan = kelmora::testing::planOn(l, l, tuning);
    std::int64_t largest = 0;
    for (std::int64_t e = 0; e < l.n; ++e)
        if (const std::int32_t s = onePlan.blockFirst[e]; s >= 0)
            largest = std::max(largest, kelmora::supernodeOrder(l.colStarts, s, static_cast<std::int32_t>(e)));
    const auto largestBlock =
        static_cast<std::int64_t>(kelmora::kernel::blockDoubles(static_cast<std::size_t>(largest)));
    for (const int threads : {2, 8, 14}) {
        tuning.threads = threads;
        const auto manyPlan = kelmora::testing::planOn(l, l, tuning);
        ASSERT_EQ(manyPlan.threads, threads);
        EXPECT_LE(blockDoubles(manyPlan) - blockDoubles(onePlan), threads * largestBlock)
            << threads << " threads, largest order " << largest;
    }
}

// What 8 threads add to a one-thread call's scratch (their work areas: own
// blocks, kept blocks, slots, runs) stays within 40 % of the result's own
// memory, 16 bytes an entry, on a grid large enough that the smallest block
// order allowed does not decide: more threads add little to a call's memory.
TEST(Threads, TheyAddLittleToTheCallsMemory) {
    const OwnedColumns l =
        kelmora::testing::choleskyFactor(kelmora::testing::gridLaplacian2d(400, 400), kelmora::testing::Ordering::Amd);
    const auto bytes = [](const kelmora::KernelWorkspace& ws) {
        double sum = 0;
        for (const auto& region : ws.areaSpace) sum += static_cast<double>(region.size());
        return sum;
    };
    kelmora::KernelTuning tuning;
    const auto one = kelmora::makeKernelWorkspace(kelmora::testing::planOn(l, l, tuning), kelmora::systemMemory());
    tuning.threads = 8;
    const auto manyPlan = kelmora::testing::planOn(l, l, tuning);
    const auto many = kelmora::makeKernelWorkspace(manyPlan, kelmora::systemMemory());
    ASSERT_EQ(manyPlan.threads, 8);
    const double result = 16.0 * static_cast<double>(l.nnz());
    EXPECT_LE(bytes(many) - bytes(one), 0.4 * result)
        << "own blocks of order " << manyPlan.ownBlocks.order << ", shared ones of " << manyPlan.sharedBlocks.order;
}

// A factor with enough columns that the plan's passes over them run in
// parts on the threads: the same units as on one thread, and block sizes
// that hold every supernode of each kind, as one pass over them all finds.
TEST(Threads, TheirPlanHasOneThreadsUnitsAndSizesForEverySupernode) {
    const OwnedColumns l =
        kelmora::testing::choleskyFactor(kelmora::testing::gridLaplacian2d(400, 400), kelmora::testing::Ordering::Amd);
    const auto sizesOf = [&](const kelmora::KernelPlan& plan, bool shared) {
        kelmora::BlockSizes sizes;
        for (std::int64_t e = 0; e < l.n; ++e) {
            const std::int32_t s = plan.blockFirst[e];
            if (s < 0 || (plan.sharedSupernode[e] != 0) != shared) continue;
            const std::int64_t order = kelmora::supernodeOrder(l.colStarts, s, static_cast<std::int32_t>(e));
            std::int64_t slots = 0;
            for (std::int64_t i = s; i <= e; ++i)
                if (l.colCount(i) != order - (i - s)) slots += l.colCount(i) - 1;
            sizes.order = std::max(sizes.order, order);
            sizes.width = std::max(sizes.width, e - s + 1);
            sizes.slots = std::max(sizes.slots, slots);
        }
        return sizes;
    };
    const auto expectSizes = [](const kelmora::BlockSizes& got, const kelmora::BlockSizes& expected,
                                const std::string& what) {
        EXPECT_EQ(got.order, expected.order) << what;
        EXPECT_EQ(got.width, expected.width) << what;
        EXPECT_EQ(got.slots, expected.slots) << what;
    };
    kelmora::KernelTuning tuning;
    const auto onePlan = kelmora::testing::planOn(l, l, tuning);
    expectSizes(onePlan.ownBlocks, sizesOf(onePlan, false), "one thread");
    for (const int threads : {2, 8}) {
        tuning.threads = threads;
        const auto manyPlan = kelmora::testing::planOn(l, l, tuning);
        ASSERT_EQ(manyPlan.threads, threads);
        EXPECT_TRUE(std::equal(manyPlan.blockFirst.begin(), manyPlan.blockFirst.end(), onePlan.blockFirst.begin()))
            << threads << " threads";
        expectSizes(manyPlan.ownBlocks, sizesOf(manyPlan, false), std::to_string(threads) + " threads, own");
        expectSizes(manyPlan.sharedBlocks, sizesOf(manyPlan, true), std::to_string(threads) + " threads, shared");
        EXPECT_GT(manyPlan.sharedBlocks.order, 0) << threads << " threads";
    }
}

// The schedule's passes over a large factor in parts on the threads give the
// schedule of one pass: the same tree, subtree sums, priorities, bundles and
// order, on a grid (subtrees that cross the parts) and on a forest (roots in
// every part).
TEST(Threads, TheirScheduleIsTheSameForEveryCountOfParts) {
    const std::vector<OwnedColumns> factors = {
        kelmora::testing::choleskyFactor(kelmora::testing::gridLaplacian2d(400, 400), kelmora::testing::Ordering::Amd),
        kelmora::testing::blockDiagonalFactor(40000, 3)};
    for (const OwnedColumns& l : factors) {
        const auto plan = kelmora::testing::planOn(l, l, smallTuning(8));
        const kelmora::CompressedColumns f = kelmora::testing::viewOf(l);
        const auto parents = kelmora::factorParents(f, kelmora::systemMemory());
        const auto scheduleOn = [&](int threads) {
            return kelmora::buildKernelSchedule(f, f, parents, plan.blockFirst, plan.sharedSupernode,
                                                smallTuning(8).grain, threads, kelmora::systemMemory());
        };
        const kelmora::KernelSchedule one = scheduleOn(1);
        ASSERT_GT(one.units, 0);
        for (const int threads : {2, 8}) {
            const kelmora::KernelSchedule many = scheduleOn(threads);
            ASSERT_EQ(many.units, one.units) << threads << " threads, n = " << l.n;
            EXPECT_EQ(many.tasks, one.tasks) << threads << " threads, n = " << l.n;
            std::size_t differing = 0;
            for (std::int32_t k = 0; k < one.units; ++k) {
                const std::int32_t u = one.sequence[k];
                differing +=
                    many.sequence[k] != u || many.place[u] != one.place[u] || many.unitParent[u] != one.unitParent[u] ||
                    many.subtreeUnits[u] != one.subtreeUnits[u] ||
                    std::bit_cast<std::uint64_t>(many.priority[u]) != std::bit_cast<std::uint64_t>(one.priority[u]) ||
                    many.bundled[u] != one.bundled[u] || (one.bundled[u] && many.taskUnits[u] != one.taskUnits[u]) ||
                    many.childStart[u] != one.childStart[u];
            }
            EXPECT_EQ(differing, 0u) << threads << " threads, n = " << l.n;
        }
    }
}

TEST(Threads, ACountOutOfRangeIsRefused) {
    const OwnedColumns l = kelmora::testing::choleskyFactor(kelmora::testing::gridLaplacian2d(4, 4));
    // These are the nearest values outside the accepted range, since 0 is itself a valid request.
    // The expected message spells out 1024, so changing maxThreads means changing the text here
    // too.
    for (const int threads : {-1, kelmora::maxThreads + 1}) {
        try {
            driverWithThreads(l, {}, threads);
            // Reached only when the call returns normally; an exception of another type escapes
            // the handler and fails the test as well.
            ADD_FAILURE() << threads << " threads accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "The thread count is " + std::to_string(threads) +
                                                 "; expected 0 (one thread per hardware thread) or a count from 1 "
                                                 "to 1024.");
        }
    }
}

// 0 asks for one thread per CPU that the caller may run on, and no count gets
// more: under an affinity of two CPUs, 0 and 64 both give two threads.
TEST(Threads, TheCountIsBoundedByTheCallersCpus) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    if (CPU_COUNT(&before) < 2) GTEST_SKIP() << "one CPU only";
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; taken < 2; ++cpu)
        if (CPU_ISSET(cpu, &before)) CPU_SET(cpu, &two), ++taken;
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    const int all = kelmora::resolveThreads(0), one = kelmora::resolveThreads(1), many = kelmora::resolveThreads(64);
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(all, 2);
    EXPECT_EQ(one, 1);
    EXPECT_EQ(many, 2);
    EXPECT_EQ(kelmora::resolveThreads(0), CPU_COUNT(&before));
}

// Stopped at the k-th question on the caller's thread, a threaded call joins
// its threads and throws; nothing stays allocated (LeakSanitizer).
TEST(Threads, StopsAtTheQuestionItIsAsked) {
    const OwnedColumns l = kelmora::testing::choleskyFactor(kelmora::testing::gridLaplacian3d(20, 20, 20));
    int asked = 0;
    kelmora::CallOptions options;
    options.threads = 4;
    // The counter climbs from 1 and never equals -1, so this first run finishes and merely counts
    // the questions. A plain int suffices because they are asked on the caller's thread.
    options.stopRequested = [&] { return ++asked == -1; };
    std::vector<double> values;
    std::vector<std::int64_t> starts, rows;
    // The vectors live outside the callback, so the views it returns stay valid during the call,
    // and assign resets them for each later run.
    const auto createResult = [&](std::int64_t n, std::int64_t m) {
        starts.assign(n + 1, 0);
        rows.assign(m, 0);
        values.assign(m, 0.0);
        return kelmora::ResultColumns{starts, rows, values};
    };
    kelmora::runSelectedInverse(kelmora::testing::viewOf(l), {}, 0, options, createResult);
    // How often the caller's thread asks depends on what it takes on, and on
    // the machine's load: the first questions are asked in every run.
    ASSERT_GE(asked, 3);
    for (const int k : {1, 2, 3}) {
        // The count restarts for every k, as the previous run left it at its own stopping point.
        asked = 0;
        options.stopRequested = [&] { return ++asked == k; };
        EXPECT_THROW(kelmora::runSelectedInverse(kelmora::testing::viewOf(l), {}, 0, options, createResult),
                     kelmora::Interrupted)
            << "question " << k;
        // Equality shows that the call stopped at the k-th question and asked no further one while
        // it was winding down.
        EXPECT_EQ(asked, k);
    }
}

}  // namespace
