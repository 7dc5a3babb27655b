/*
 * Sizes and allocates the zeroed bitmap that testAndSet marks.
 */
#include "closure/triangle_bitmap.hpp"

#include <new>

#include "control/checked_buffer.hpp"

namespace kelmora {

std::int64_t triangleWordCount(std::int32_t n) {
    const auto nn = static_cast<std::uint64_t>(n);
    // The shift halves n(n+1) and divides by 64 together: n = 16 gives 272 >> 7 = 2, plus 1, so 3
    // words for 136 bits.
    return static_cast<std::int64_t>(((nn * (nn + 1)) >> 7) + 1);
}

TriangleBitmap makeTriangleBitmap(std::int32_t n) {
    TriangleBitmap bitmap;
    bitmap.order = n;
    bitmap.wordCount = triangleWordCount(n);
    const std::size_t count = checkedCount<std::uint64_t>(bitmap.wordCount);
    // Must come from calloc, since FreeDeleter releases it with std::free.
    bitmap.words.reset(static_cast<std::uint64_t*>(std::calloc(count, sizeof(std::uint64_t))));
    if (!bitmap.words) throw std::bad_alloc();
    return bitmap;
}

}  // namespace kelmora
