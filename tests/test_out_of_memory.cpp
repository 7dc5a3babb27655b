// Makes the k-th allocation of one driver call fail, for every k, and checks that
// std::bad_alloc leaves the driver each time, before any result is created, and
// that everything allocated until then has been released.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "cholmod_factor.hpp"
#include "driver_call.hpp"

namespace {

bool armed = false;
long allocations = 0;  // since arming
long failAt = -1;      // 1-based; the allocation with this number fails
long live = 0;         // allocations not yet released, while armed

void* allocate(std::size_t size) {
    if (armed) {
        if (++allocations == failAt) throw std::bad_alloc();
        ++live;
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void release(void* p) {
    if (!p) return;
    if (armed) --live;
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

struct Call {
    kelmora::testing::OwnedColumns factor;
    std::vector<double> pairs;
    std::optional<double> strategy;
};

// Runs the call with the allocation numbered failAt failing (or none, with −1)
// and returns how many allocations it made; `created` counts createResult calls.
long runCounted(const Call& call, long failing, int& created, bool& threw) {
    // Room for any result, allocated before arming so createResult allocates nothing.
    static std::vector<std::int64_t> starts(1 << 12), rows(1 << 16);
    static std::vector<double> values(1 << 16);
    const kelmora::CreateResult createResult = [&](std::int64_t n, std::int64_t m) {
        ++created;
        return kelmora::ResultColumns{std::span(starts).first(n + 1), std::span(rows).first(m),
                                      std::span(values).first(m)};
    };
    created = 0;
    threw = false;
    allocations = 0;
    live = 0;
    failAt = failing;
    armed = true;
    try {
        kelmora::runSelectedInverse(kelmora::testing::viewOf(call.factor), call.pairs,
                                    static_cast<std::int64_t>(call.pairs.size() / 2), call.strategy, createResult);
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    armed = false;
    return allocations;
}

TEST(OutOfMemory, EveryAllocationOfACallFailsCleanly) {
    const auto l = kelmora::testing::choleskyFactor(kelmora::testing::gridLaplacian2d(8, 7));
    const std::vector<double> pairs{56, 3, 7, 1, 2, 40};  // (56, 1), (3, 2), (7, 40)
    for (const std::optional<double> strategy : {std::optional<double>{}, std::optional<double>{0.0}}) {
        const Call call{l, pairs, strategy};
        int created = 0;
        bool threw = false;
        const long total = runCounted(call, -1, created, threw);
        ASSERT_FALSE(threw);
        ASSERT_EQ(created, 1);
        ASSERT_EQ(live, 0);
        ASSERT_GT(total, 10);
        for (long k = 1; k <= total; ++k) {
            runCounted(call, k, created, threw);
            EXPECT_TRUE(threw) << "allocation " << k << " of " << total;
            EXPECT_EQ(created, 0) << "allocation " << k;
            EXPECT_EQ(live, 0) << "allocation " << k << " leaked";
        }
    }
}

}  // namespace
