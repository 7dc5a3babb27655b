/*
 * Hands each part a contiguous range of columns, whose parents it alone writes, so the threads
 * share no element.
 */
#include "pattern/factor_parents.hpp"

#include "control/parallel_parts.hpp"

namespace kelmora {

OwnedArray<std::int32_t> factorParents(const CompressedColumns& factor, const HostMemory& memory, int threads) {
    OwnedArray<std::int32_t> parents = allocateArray<std::int32_t>(factor.n, memory);
    // The number of parts follows L's entry count, not its number of columns.
    const int parts = partsFor(threads, factor.colStarts[static_cast<std::size_t>(factor.n)]);
    runParts(parts, [&](int k) {
        const std::int64_t end = partStart(factor.colStarts, parts, k + 1);
        // Entry 1 follows the diagonal, so it exists only where a column stores two or more.
        for (std::int64_t c = partStart(factor.colStarts, parts, k); c < end; ++c)
            parents[static_cast<std::size_t>(c)] =
                factor.colCount(c) > 1 ? static_cast<std::int32_t>(factor.colRows(c)[1]) : -1;
    });
    return parents;
}

}  // namespace kelmora
