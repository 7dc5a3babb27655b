#pragma once
// One bit for each position of the lower triangle of an n×n matrix, so that the
// closure tests and records membership in constant time. It costs n(n+1)/2 bits
// whatever the pattern.

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace kelmora {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

struct TriangleBitmap {
    std::int32_t order = 0;
    std::int32_t bitsPerWord = 64;
    // Zeroed by the system on demand (calloc), so pages that no position touches
    // are never written.
    std::unique_ptr<std::uint64_t[], FreeDeleter> words;
    std::int64_t wordCount = 0;
};

// ⌊n(n+1)/128⌋ + 1: at least one bit more than the n(n+1)/2 positions need.
std::int64_t triangleWordCount(std::int32_t n);

// A bitmap for order n ≥ 1 with every bit clear, triangleWordCount(n) words.
// Throws std::bad_alloc when the words cannot be allocated.
TriangleBitmap makeTriangleBitmap(std::int32_t n);

// The bit of position (r, c), r ≥ c: column c's positions follow column c−1's.
inline std::int64_t trianglePosition(std::int64_t n, std::int64_t r, std::int64_t c) {
    return c * n - c * (c + 1) / 2 + r;
}

// Sets the bit of (r, c) and tells whether it was clear.
inline bool testAndSet(TriangleBitmap& bitmap, std::int32_t r, std::int32_t c) {
    const std::int64_t position = trianglePosition(bitmap.order, r, c);
    std::uint64_t& word = bitmap.words[position >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (position & 63);
    if (word & bit) return false;
    word |= bit;
    return true;
}

}  // namespace kelmora
