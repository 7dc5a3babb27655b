#pragma once
// Where the module's working arrays come from, and the small owning type that
// holds one. A host that may end a call without unwinding C++ frames (MATLAB,
// when it cannot create the result) supplies its own allocation functions, so
// that what is alive at that moment is memory the host reclaims by itself.

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "control/checked_buffer.hpp"

namespace kelmora {

struct HostMemory {
    // Returns `bytes` bytes aligned for any scalar, or nullptr when it cannot.
    void* (*allocate)(std::size_t bytes) = nullptr;
    // Releases what allocate returned, with the same byte count.
    void (*release)(void* block, std::size_t bytes) = nullptr;
};

// The C++ allocator. Large arrays ask the kernel for huge pages where it offers
// them, so that their first touches cost a fraction.
HostMemory systemMemory();

// About how many more bytes this process can still be given: the memory the
// system reports available (with free swap), and no more than its address-space
// limit (ulimit -v) leaves. The largest int64 where the system says nothing.
std::int64_t obtainableBytes();

// Asks for huge pages in the whole huge pages of [block, block + bytes), for a
// large block that a host allocated and nothing has touched yet. Advice only.
void adviseHugePages(void* block, std::size_t bytes);

// An array of `size()` elements of a trivial type, owned alone: moved, never
// copied, released through the memory it came from.
template <class T>
struct OwnedArray {
    static_assert(std::is_trivially_copyable_v<T>);
    T* items = nullptr;
    std::size_t count = 0;
    HostMemory memory{};

    OwnedArray() = default;
    OwnedArray(const OwnedArray&) = delete;
    OwnedArray& operator=(const OwnedArray&) = delete;
    OwnedArray(OwnedArray&& other) noexcept { *this = std::move(other); }
    OwnedArray& operator=(OwnedArray&& other) noexcept {
        std::swap(items, other.items);
        std::swap(count, other.count);
        std::swap(memory, other.memory);
        return *this;
    }
    ~OwnedArray() {
        if (items) memory.release(items, count * sizeof(T));
    }

    T* data() { return items; }
    const T* data() const { return items; }
    std::size_t size() const { return count; }
    T& operator[](std::size_t k) { return items[k]; }
    const T& operator[](std::size_t k) const { return items[k]; }
    T* begin() { return items; }
    T* end() { return items + count; }
    const T* begin() const { return items; }
    const T* end() const { return items + count; }
    operator std::span<T>() { return {items, count}; }
    operator std::span<const T>() const { return {items, count}; }
};

// `count` elements, not initialized; std::bad_alloc when the count is negative,
// its size overflows, or the memory is refused.
template <class T>
OwnedArray<T> allocateArray(std::int64_t count, const HostMemory& memory) {
    OwnedArray<T> array;
    const std::size_t n = checkedCount<T>(count);
    if (n > 0) {
        array.items = static_cast<T*>(memory.allocate(n * sizeof(T)));
        if (!array.items) throw std::bad_alloc();
    }
    array.count = n;
    array.memory = memory;
    return array;
}

template <class T>
OwnedArray<T> allocateArray(std::int64_t count, T fill, const HostMemory& memory) {
    OwnedArray<T> array = allocateArray<T>(count, memory);
    for (T& item : array) item = fill;
    return array;
}

}  // namespace kelmora
