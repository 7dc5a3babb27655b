#include "driver/run_selected_inverse.hpp"

#include <stdexcept>
#include <string>

#include "closure/close_pattern.hpp"
#include "closure/triangle_bitmap.hpp"
#include "driver/pipeline_steps.hpp"
#include "inverse/selected_inverse.hpp"
#include "pattern/sparse_pattern.hpp"

namespace kelmora {
namespace {

void checkClosedSize(std::int64_t m) {
    if (m > maxPatternEntries)
        throw std::length_error("The closed pattern has " + std::to_string(m) + " entries; at most " +
                                std::to_string(maxPatternEntries) + " are supported. Request fewer positions.");
}

// The closed pattern when the closure adds something to L's pattern; with no
// requested pairs and a closed L, nothing is built: L's pattern serves as both.
SparsePattern closeIfNeeded(const CompressedColumns& factor, std::span<const double> requestedPairs,
                            std::int64_t pairCount, const CallOptions& options) {
    const StopPoll poll(&options.stopRequested);
    if (pairCount == 0 && isPatternClosed(factor, poll)) return {};
    const std::vector<Position> requested =
        convertRequestedPairs(requestedPairs, pairCount, factor.n, options.indexBase);
    try {
        return closeWantedPattern(factor, requested, options.strategy, options.memory, poll, closureEntryLimit());
    } catch (const PatternLimitReached& reached) {
        // Past the supported count, the same refusal as a pattern found too
        // large once built; short of it, the memory that the result needs is
        // not there.
        checkClosedSize(reached.entries);
        throw std::bad_alloc();
    }
}

// The column starts of P: the closed pattern's, or L's own when nothing was built.
std::span<const std::int64_t> closedStarts(const CompressedColumns& factor, const SparsePattern& closed) {
    return closed.numCols == 0 ? factor.colStarts : std::span<const std::int64_t>(closed.colStarts);
}

ResultColumns createChecked(const CreateResult& createResult, std::int64_t n, std::int64_t m) {
    const ResultColumns result = createResult(n, m);
    if (static_cast<std::int64_t>(result.colStarts.size()) != n + 1 ||
        static_cast<std::int64_t>(result.rowIndices.size()) != m ||
        static_cast<std::int64_t>(result.values.size()) != m)
        throw std::logic_error("createResult returned arrays of the wrong sizes.");
    return result;
}

}  // namespace

void runSelectedInverse(const CompressedColumns& factor, std::span<const double> requestedPairs, std::int64_t pairCount,
                        const CallOptions& options, const CreateResult& createResult) {
    validateFactor(factor, options.indexBase);
    validatePairs(requestedPairs, pairCount, factor.n, options.indexBase);
    validateThreads(options.threads);

    SparsePattern closed = closeIfNeeded(factor, requestedPairs, pairCount, options);
    const std::span<const std::int64_t> starts = closedStarts(factor, closed);
    const std::int64_t m = starts[factor.n];
    checkClosedSize(m);
    KernelTuning tuning;
    tuning.threads = resolveThreads(options.threads);
    KernelWorkspace workspace = makeKernelWorkspace(factor, starts, options.memory, tuning);
    // The workspace's set-up walks the pattern a few times; its end is the last
    // moment to stop before the result exists.
    const StopPoll poll(&options.stopRequested);
    poll.ask();

    const ResultColumns result = createChecked(createResult, factor.n, m);
    if (closed.numCols == 0)
        writeResultPattern(factor, result, poll);
    else
        writeResultPattern(closed, result, poll);
    closed = SparsePattern{};
    // The kernel reads the closed pattern from the result and writes Z there.
    workspace.stopRequested = &options.stopRequested;
    computeSelectedInverse(factor, result, workspace);
}

SelectedInverseCost selectedInverseCost(const CompressedColumns& factor, std::span<const double> requestedPairs,
                                        std::int64_t pairCount, const CallOptions& options) {
    validateFactor(factor, options.indexBase);
    validatePairs(requestedPairs, pairCount, factor.n, options.indexBase);
    validateThreads(options.threads);
    const SparsePattern closed = closeIfNeeded(factor, requestedPairs, pairCount, options);
    const std::span<const std::int64_t> starts = closedStarts(factor, closed);
    SelectedInverseCost cost{starts[factor.n], 0.0};
    for (std::int64_t i = 0; i < factor.n; ++i)
        cost.terms += static_cast<double>(starts[i + 1] - starts[i]) * static_cast<double>(factor.colCount(i) - 1);
    return cost;
}

std::int64_t bitmapStrategyBytes(std::int64_t n) {
    return triangleWordCount(static_cast<std::int32_t>(n)) * static_cast<std::int64_t>(sizeof(std::uint64_t));
}

}  // namespace kelmora
