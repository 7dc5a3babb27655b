#include "driver/run_selected_inverse.hpp"

#include <stdexcept>
#include <string>

#include "closure/close_pattern.hpp"
#include "closure/triangle_bitmap.hpp"
#include "driver/pipeline_steps.hpp"
#include "inverse/selected_inverse.hpp"
#include "pattern/checked_buffer.hpp"
#include "pattern/sparse_pattern.hpp"

namespace kelmora {

void runSelectedInverse(const CompressedColumns& factor, std::span<const double> requestedPairs,
                        std::int64_t pairCount, std::optional<double> strategy,
                        const CreateResult& createResult) {
    validateFactor(factor);
    validatePairs(requestedPairs, pairCount, factor.n);
    const auto n = static_cast<std::int32_t>(factor.n);
    const std::int64_t nnz = factor.colStarts[factor.n];

    const std::vector<std::int64_t> factorLinear = listFactorEntries(factor);
    // The factor's record is only ever read: the kernel takes it as const.
    const SparsePattern factorPattern = buildSparsePattern(
        factorLinear, std::span<double>(const_cast<double*>(factor.values.data()), static_cast<std::size_t>(nnz)), n);
    const std::vector<std::int64_t> requested = convertRequestedPairs(requestedPairs, pairCount, factor.n);

    std::vector<std::int64_t> closed;
    if (usesBitmap(strategy))
        closePatternBitmap(factorPattern, requested, closed);
    else
        closePatternLists(factorPattern, requested, closed);
    const auto m = static_cast<std::int64_t>(closed.size());
    if (m > maxPatternEntries)
        throw std::length_error("The closed pattern has " + std::to_string(m) + " entries; at most " +
                                std::to_string(maxPatternEntries) + " are supported. Request fewer positions.");

    std::vector<double> closedValues = makeBuffer<double>(m, 1.0);
    // A closure that added nothing is the factor's own pattern, already indexed.
    SparsePattern closedPattern = m == nnz ? copySparsePattern(factorPattern, closed, closedValues)
                                           : buildSparsePattern(closed, closedValues, n);
    KernelWorkspace workspace = makeKernelWorkspace(factorPattern, closedPattern);
    computeSelectedInverse(factorPattern, closedPattern, workspace);

    const ResultColumns result = createResult(factor.n, m);
    if (static_cast<std::int64_t>(result.colStarts.size()) != factor.n + 1 ||
        static_cast<std::int64_t>(result.rowIndices.size()) != m ||
        static_cast<std::int64_t>(result.values.size()) != m)
        throw std::logic_error("createResult returned arrays of the wrong sizes.");
    fillResult(closed, closedValues, factor.n, result);
}

std::int64_t bitmapStrategyBytes(std::int64_t n) {
    return triangleWordCount(static_cast<std::int32_t>(n)) * static_cast<std::int64_t>(sizeof(std::uint64_t));
}

}  // namespace kelmora
