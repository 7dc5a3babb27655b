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

// Large arrays ask for huge-page alignment.
void* operator new(std::size_t size, std::align_val_t alignment) {
    if (armed) {
        if (++allocations == failAt) throw std::bad_alloc();
        ++live;
    }
    const auto a = static_cast<std::size_t>(alignment);
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace {

struct Call {
    kelmora::testing::OwnedColumns factor;
    std::vector<double> pairs;
    std::optional<double> strategy;
};

// Runs the call with the allocation numbered failAt failing (or none, with −1)
// and returns how many allocations it made; `created` counts createResult calls.
long runCounted(const Call& call, long failing, int& created, bool& threw,
                const kelmora::HostMemory& memory = kelmora::systemMemory(), long* liveAtCreate = nullptr) {
    // Room for any result, allocated before arming so createResult allocates nothing.
    static std::vector<std::int64_t> starts(1 << 12), rows(1 << 16);
    static std::vector<double> values(1 << 16);
    const kelmora::CreateResult createResult = [&](std::int64_t n, std::int64_t m) {
        ++created;
        if (liveAtCreate) *liveAtCreate = live;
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
                                    static_cast<std::int64_t>(call.pairs.size() / 2), {call.strategy, memory},
                                    createResult);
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

// A host that ends the call without unwinding when it cannot create the result
// (MATLAB) reclaims only its own allocations: while createResult runs, nothing
// the driver allocated with the C++ allocator may be alive.
TEST(OutOfMemory, OnlyHostMemoryIsAliveWhileTheResultIsCreated) {
    static long hostLive = 0;
    const kelmora::HostMemory host{[](std::size_t bytes) {
                                       ++hostLive;
                                       return std::malloc(bytes);
                                   },
                                   [](void* p, std::size_t) {
                                       --hostLive;
                                       std::free(p);
                                   }};
    const auto l = kelmora::testing::choleskyFactor(kelmora::testing::gridLaplacian2d(8, 7));
    for (const std::vector<double>& pairs : {std::vector<double>{}, std::vector<double>{56, 3, 7, 1, 2, 40}})
        for (const std::optional<double> strategy : {std::optional<double>{}, std::optional<double>{0.0}}) {
            int created = 0;
            bool threw = false;
            long liveAtCreate = -1;
            runCounted(Call{l, pairs, strategy}, -1, created, threw, host, &liveAtCreate);
            ASSERT_FALSE(threw);
            EXPECT_EQ(liveAtCreate, 0) << pairs.size() / 2 << " pairs";
            EXPECT_EQ(hostLive, 0);
        }
}

}  // namespace
