// Makes the k-th allocation of one driver call fail, for every k, and checks that
// std::bad_alloc leaves the driver each time, before any result is created, and
// that everything allocated until then has been released.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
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

// Whether the last call's failure came while the triangle bitmap was held.
bool blamedBitmap = false;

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
    blamedBitmap = false;
    try {
        kelmora::runSelectedInverse(kelmora::testing::viewOf(call.factor), call.pairs,
                                    static_cast<std::int64_t>(call.pairs.size() / 2), {call.strategy, memory},
                                    createResult);
    } catch (const kelmora::OutOfMemoryWithBitmap&) {
        threw = true;
        blamedBitmap = true;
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
        // Only failures in the closure, while the bitmap is held, blame it.
        long blamed = 0;
        for (long k = 1; k <= total; ++k) {
            runCounted(call, k, created, threw);
            EXPECT_TRUE(threw) << "allocation " << k << " of " << total;
            EXPECT_EQ(created, 0) << "allocation " << k;
            EXPECT_EQ(live, 0) << "allocation " << k << " leaked";
            blamed += blamedBitmap;
        }
        if (strategy)
            EXPECT_EQ(blamed, 0);
        else
            EXPECT_TRUE(blamed > 0 && blamed < total) << blamed << " of " << total;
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

namespace {

// A request whose closure is the whole triangle of order 10⁵ (5·10⁹ entries,
// past the supported count), from a path factor and the 10⁵ pairs (i, 1),
// under an address-space limit of 1 GB beyond what the process uses: refused
// as out of memory by either strategy once the pattern is known not to fit,
// within seconds, rather than after growing the closure to the limit. The
// seconds are this process's processor time, which the other tests running
// side by side do not stretch as they stretch the wall clock's.
TEST(OutOfMemory, AClosureThatCannotFitIsRefusedEarly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#else
    const std::int64_t n = 100000;
    kelmora::testing::OwnedColumns l;
    l.n = n;
    for (std::int64_t c = 0; c < n; ++c) {
        l.colStarts.push_back(static_cast<std::int64_t>(l.rowIndices.size()));
        for (std::int64_t r = c; r < std::min(n, c + 2); ++r) {
            l.rowIndices.push_back(r);
            l.values.push_back(r == c ? 2.0 : 1.0);
        }
    }
    l.colStarts.push_back(static_cast<std::int64_t>(l.rowIndices.size()));
    std::vector<double> pairs;
    for (std::int64_t r = 1; r <= n; ++r) pairs.push_back(static_cast<double>(r));
    pairs.insert(pairs.end(), n, 1.0);

    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);
    std::int64_t pages = 0;
    ASSERT_TRUE(std::ifstream("/proc/self/statm") >> pages);
    rlimit limited = before;
    limited.rlim_cur = static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE) + (std::int64_t{1} << 30));
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
    for (const double strategy : {1.0, 0.0}) {
        int created = 0;
        const std::clock_t start = std::clock();
        EXPECT_THROW(kelmora::runSelectedInverse(kelmora::testing::viewOf(l), pairs, n, kelmora::CallOptions{strategy},
                                                 [&](std::int64_t, std::int64_t) {
                                                     ++created;
                                                     return kelmora::ResultColumns{};
                                                 }),
                     std::bad_alloc)
            << "strategy " << strategy;
        EXPECT_LT(static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC, 2.0);
        EXPECT_EQ(created, 0);
    }
    ASSERT_EQ(setrlimit(RLIMIT_AS, &before), 0);
#endif
}

}  // namespace
