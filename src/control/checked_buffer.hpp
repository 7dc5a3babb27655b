#pragma once
// Every working array of the module is allocated through these helpers, so that
// a size that cannot be represented fails the same way as an allocation that the
// system refuses: with std::bad_alloc, before anything is written.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

namespace kelmora {

// Element count for an array of `count` elements of T; std::bad_alloc when the
// count is negative or its size in bytes does not fit in a signed 64-bit value
// (std::vector would otherwise throw std::length_error, or wrap the size).
template <class T>
std::size_t checkedCount(std::int64_t count) {
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / sizeof(T);
    if (count < 0 || static_cast<std::uint64_t>(count) > limit) throw std::bad_alloc();
    return static_cast<std::size_t>(count);
}

// An owned array of exactly `count` elements, each set to `fill`.
template <class T>
std::vector<T> makeBuffer(std::int64_t count, T fill = T{}) {
    return std::vector<T>(checkedCount<T>(count), fill);
}

// a·b + c for non-negative counts, or std::bad_alloc when it overflows 64 bits.
inline std::int64_t checkedMulAdd(std::int64_t a, std::int64_t b, std::int64_t c = 0) {
    std::int64_t product = 0;
    std::int64_t sum = 0;
    if (a < 0 || b < 0 || c < 0 || __builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum))
        throw std::bad_alloc();
    return sum;
}

}  // namespace kelmora
