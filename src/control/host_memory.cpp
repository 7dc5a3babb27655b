#include "control/host_memory.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace kelmora {
namespace {

// Arrays from this size on are aligned to a huge page and marked for huge pages.
constexpr std::size_t hugePage = std::size_t{2} << 20;
constexpr std::size_t hugeArray = 4 * hugePage;

// The throwing forms, caught: a program that replaces the allocation functions
// replaces these, and the nothrow forms need not call them.
void* allocateSystem(std::size_t bytes) {
    if (bytes < hugeArray) {
        try {
            return ::operator new(bytes);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    const std::size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
    void* block = nullptr;
    try {
        block = ::operator new (rounded, std::align_val_t{hugePage});
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Advice only: where the kernel offers no huge pages the array works as it is.
    if (block) (void)madvise(block, rounded, MADV_HUGEPAGE);
#endif
    return block;
}

void releaseSystem(void* block, std::size_t bytes) {
    if (bytes < hugeArray)
        ::operator delete(block);
    else
        ::operator delete (block, std::align_val_t{hugePage});
}

}  // namespace

HostMemory systemMemory() { return HostMemory{allocateSystem, releaseSystem}; }

void adviseHugePages([[maybe_unused]] void* block, [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (!block || bytes < hugeArray) return;
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (start + hugePage - 1) / hugePage * hugePage;
    const std::uintptr_t last = (start + bytes) / hugePage * hugePage;
    if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

std::int64_t obtainableBytes() {
    std::int64_t bytes = std::numeric_limits<std::int64_t>::max();
#if defined(__linux__)
    // MemAvailable and SwapFree, in kB.
    std::ifstream info("/proc/meminfo");
    std::string name;
    std::int64_t kb = 0, available = 0;
    int found = 0;
    while (found < 2 && info >> name >> kb) {
        if (name == "MemAvailable:" || name == "SwapFree:") available += kb, ++found;
        info.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    if (found == 2) bytes = available * 1024;
    rlimit limit{};
    std::int64_t pages = 0;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        std::ifstream("/proc/self/statm") >> pages) {
        const std::int64_t used = pages * static_cast<std::int64_t>(sysconf(_SC_PAGESIZE));
        const auto cap = static_cast<std::int64_t>(limit.rlim_cur);
        bytes = std::min(bytes, cap > used ? cap - used : 0);
    }
#endif
    return bytes;
}

}  // namespace kelmora
