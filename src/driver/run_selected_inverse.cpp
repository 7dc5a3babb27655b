#include "driver/run_selected_inverse.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "closure/close_pattern.hpp"
#include "closure/triangle_bitmap.hpp"
#include "control/parallel_parts.hpp"
#include "driver/call_steps.hpp"
#include "inverse/selected_inverse.hpp"
#include "pattern/factor_parents.hpp"
#include "pattern/sparse_pattern.hpp"

namespace kelmora {

struct SelectedInversePlan::State {
    std::int64_t n = 0;
    int indexBase = 1;
    Arithmetic arithmetic = Arithmetic::Exact;
    // The closed pattern when the closure added something to L's pattern;
    // none when L's own serves as P.
    std::optional<SparsePattern> closed;
    // L's pattern, to recognise a factor of another one; not kept for a single
    // call, whose factor is the one the plan was made from.
    OwnedArray<std::int64_t> factorStarts;
    OwnedArray<std::int32_t> factorRows;
    SelectedInverseCost cost;
    KernelPlan kernel;
    KernelWorkspace workspace;
    // Where the plan's arrays come from, for those it gets later.
    HostMemory memory;
    // P's rows in the width the numbers read a result's, for the calls that
    // take L's values alone; made by the first of them.
    OwnedArray<std::int64_t> resultRows;
};

namespace {

// validateFactor limits L's own entries, but the closure can add more, so the total is tested
// again before the result is created.
void checkClosedSize(std::int64_t m) {
    if (m > maxPatternEntries)
        throw std::length_error("The closed pattern has " + std::to_string(m) + " entries; at most " +
                                std::to_string(maxPatternEntries) + " are supported. Request fewer positions.");
}

void validateCall(const CompressedColumns& factor, std::span<const double> requestedPairs, std::int64_t pairCount,
                  const CallOptions& options) {
    validateFactor(factor, options.indexBase, resolveThreads(options.threads));
    validatePairs(requestedPairs, pairCount, factor.n, options.indexBase);
    validateThreads(options.threads);
    validateArithmetic(options.arithmetic);
}

// The closed pattern when the closure adds something to L's pattern; with no
// requested pairs and a closed L, nothing is built: L's pattern serves as both.
std::optional<SparsePattern> closeIfNeeded(const CompressedColumns& factor, std::span<const std::int32_t> parents,
                                           std::span<const double> requestedPairs, std::int64_t pairCount,
                                           const CallOptions& options, int threads) {
    const StopPoll poll(&options.stopRequested);
    if (pairCount == 0 && isPatternClosed(factor, parents, poll, threads)) return std::nullopt;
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

// P: the closed pattern, or L's own when nothing was built.
CompressedColumns closedPattern(const CompressedColumns& factor, const std::optional<SparsePattern>& closed) {
    return closed ? closed->view() : CompressedColumns{factor.n, factor.colStarts, factor.rowIndices, {}};
}

SelectedInverseCost costOf(const CompressedColumns& factor, std::span<const std::int64_t> closedStarts) {
    SelectedInverseCost cost{closedStarts[factor.n], 0.0};
    for (std::int64_t i = 0; i < factor.n; ++i)
        cost.terms +=
            static_cast<double>(closedStarts[i + 1] - closedStarts[i]) * static_cast<double>(factor.colCount(i) - 1);
    return cost;
}

// A copy of L's pattern, its rows as 32-bit integers (they are below 2³¹).
void keepFactorPattern(const CompressedColumns& factor, const HostMemory& memory, SelectedInversePlan::State& plan) {
    const std::int64_t nnz = factor.colStarts[factor.n];
    plan.factorStarts = allocateArray<std::int64_t>(factor.n + 1, memory);
    plan.factorRows = allocateArray<std::int32_t>(nnz, memory);
    std::copy(factor.colStarts.begin(), factor.colStarts.end(), plan.factorStarts.begin());
    factor.rowIndices.subspan(0, static_cast<std::size_t>(nnz)).visit([&](auto rows) {
        std::transform(rows.begin(), rows.end(), plan.factorRows.begin(),
                       [](auto r) { return static_cast<std::int32_t>(r); });
    });
}

// The plan's steps after the arguments were checked: the closure, the cost,
// the kernel's analysis and its working arrays.
void makePlan(const CompressedColumns& factor, std::span<const double> requestedPairs, std::int64_t pairCount,
              const CallOptions& options, bool keepsFactor, SelectedInversePlan::State& plan) {
    plan.n = factor.n;
    plan.indexBase = options.indexBase;
    plan.arithmetic = options.arithmetic;
    plan.memory = options.memory;
    KernelTuning tuning;
    tuning.threads = resolveThreads(options.threads);
    const OwnedArray<std::int32_t> parents = factorParents(factor, options.memory, tuning.threads);
    plan.closed = closeIfNeeded(factor, parents, requestedPairs, pairCount, options, tuning.threads);
    const CompressedColumns closed = closedPattern(factor, plan.closed);
    checkClosedSize(closed.colStarts[factor.n]);
    plan.cost = costOf(factor, closed.colStarts);
    plan.kernel = planKernel(factor, closed, parents, options.memory, tuning);
    plan.workspace = makeKernelWorkspace(plan.kernel, options.memory);
    if (keepsFactor) keepFactorPattern(factor, options.memory, plan);
}

// std::invalid_argument unless the factor has the pattern the plan keeps.
void checkSamePattern(const SelectedInversePlan::State& plan, const CompressedColumns& factor) {
    const auto at = [&](std::int64_t k) { return std::to_string(k + plan.indexBase); };
    const std::string expected = " the plan was made for a factor of another pattern; make a plan for this one.";
    if (factor.n != plan.n)
        throw std::invalid_argument("The factor's order is " + std::to_string(factor.n) + ", the plan's " +
                                    std::to_string(plan.n) + ":" + expected);
    if (static_cast<std::int64_t>(factor.colStarts.size()) != plan.n + 1)
        throw std::invalid_argument("The factor has " + std::to_string(factor.colStarts.size()) +
                                    " column starts; expected n + 1 = " + std::to_string(plan.n + 1) + ".");
    for (std::int64_t c = 0; c <= plan.n; ++c)
        if (factor.colStarts[c] != plan.factorStarts[static_cast<std::size_t>(c)])
            throw std::invalid_argument("Column " + at(std::max<std::int64_t>(c - 1, 0)) +
                                        " of the factor stores another count of entries than the plan's:" + expected);
    const auto nnz = static_cast<std::size_t>(plan.factorStarts[static_cast<std::size_t>(plan.n)]);
    if (factor.rowIndices.size() < nnz || factor.values.size() < nnz)
        throw std::invalid_argument("The factor's row or value array is shorter than its " + std::to_string(nnz) +
                                    " stored entries.");
    // The rows in parts on the plan's threads, each finding its first
    // differing entry; the first of all is the one refused.
    const std::int32_t* kept = plan.factorRows.data();
    const int parts = partsFor(plan.kernel.threads, static_cast<std::int64_t>(nnz));
    std::vector<std::int64_t> firstDiffering(static_cast<std::size_t>(parts), static_cast<std::int64_t>(nnz));
    runParts(parts, [&](int k) {
        const auto begin = static_cast<std::size_t>(evenPartStart(static_cast<std::int64_t>(nnz), parts, k));
        const auto end = static_cast<std::size_t>(evenPartStart(static_cast<std::int64_t>(nnz), parts, k + 1));
        factor.rowIndices.subspan(begin, end - begin).visit([&](auto rows) {
            const auto differs = std::mismatch(rows.begin(), rows.end(), kept + begin,
                                               [](auto r, std::int32_t own) { return r == own; });
            if (differs.first != rows.end())
                firstDiffering[static_cast<std::size_t>(k)] =
                    static_cast<std::int64_t>(begin) + (differs.first - rows.begin());
        });
    });
    const std::int64_t entry = *std::min_element(firstDiffering.begin(), firstDiffering.end());
    if (entry == static_cast<std::int64_t>(nnz)) return;
    const auto column =
        std::upper_bound(plan.factorStarts.begin(), plan.factorStarts.end(), entry) - plan.factorStarts.begin() - 1;
    throw std::invalid_argument("Column " + at(column) + " of the factor stores row " +
                                std::to_string(factor.rowIndices[static_cast<std::size_t>(entry)] + plan.indexBase) +
                                " where the plan's stores row " + at(kept[entry]) + ":" + expected);
}

ResultColumns createChecked(const CreateResult& createResult, std::int64_t n, std::int64_t m) {
    const ResultColumns result = createResult(n, m);
    if (result.n != n || static_cast<std::int64_t>(result.colStarts.size()) != n + 1 ||
        static_cast<std::int64_t>(result.rowIndices.size()) != m ||
        static_cast<std::int64_t>(result.values.size()) != m)
        throw std::logic_error("createResult returned arrays of the wrong sizes.");
    return result;
}

// The numeric steps on a plan and a factor of its pattern. A plan made for
// this call alone gives up its closed pattern as soon as the result holds it.
void runOnPlan(SelectedInversePlan::State& plan, const CompressedColumns& factor, const CreateResult& createResult,
               const std::function<bool()>& stopRequested, bool releasePattern) {
    // The plan's set-up walks the pattern a few times; its end is the last
    // moment to stop before the result exists.
    const StopPoll poll(&stopRequested);
    poll.ask();
    const ResultColumns result = createChecked(createResult, factor.n, plan.cost.entries);
    const CompressedColumns closed = closedPattern(factor, plan.closed);
    std::copy(closed.colStarts.begin(), closed.colStarts.end(), result.colStarts.begin());
    // On one thread, a closed pattern made for this call alone is copied into
    // the result first and given up before the numbers, so that it and Z's
    // values are never held at once. Otherwise the kernel writes each
    // column's rows on the thread that computes the column: the result's
    // pages are then first touched on every thread rather than all on this
    // one, which on threads would take longer than the numbers themselves.
    const bool rowsFirst = releasePattern && plan.closed && plan.kernel.threads == 1;
    if (rowsFirst) {
        writeResultRows(*plan.closed, result, poll);
        plan.closed.reset();
    }
    computeSelectedInverse(plan.kernel, factor, result, plan.workspace, &stopRequested, rowsFirst ? nullptr : &closed,
                           plan.arithmetic);
}

// L as a plan that kept its pattern holds it, with the given values.
CompressedColumns keptFactor(const SelectedInversePlan::State& plan, std::span<const double> values) {
    return CompressedColumns{plan.n, plan.factorStarts,
                             RowIndices(std::span<const std::int32_t>(plan.factorRows.data(), plan.factorRows.size())),
                             values};
}

// P as such a plan holds it: the closed pattern, or L's own.
CompressedColumns keptPattern(const SelectedInversePlan::State& plan) {
    return plan.closed ? plan.closed->view() : keptFactor(plan, {});
}

// P's column starts, in the plan's own array.
std::span<std::int64_t> keptStarts(SelectedInversePlan::State& plan) {
    OwnedArray<std::int64_t>& starts = plan.closed ? plan.closed->colStarts : plan.factorStarts;
    return {starts.data(), starts.size()};
}

void checkValueCounts(const SelectedInversePlan::State& plan, std::span<const double> factorValues,
                      std::span<const double> values) {
    const std::int64_t stored = plan.factorStarts[static_cast<std::size_t>(plan.n)];
    if (static_cast<std::int64_t>(factorValues.size()) < stored)
        throw std::invalid_argument("The factor's value array holds " + std::to_string(factorValues.size()) +
                                    " values; the plan's factor stores " + std::to_string(stored) + " entries.");
    if (static_cast<std::int64_t>(values.size()) != plan.cost.entries)
        throw std::invalid_argument("The result's value array holds " + std::to_string(values.size()) +
                                    " values; the plan's pattern has " + std::to_string(plan.cost.entries) +
                                    " entries.");
}

// P's rows as a result holds them, which the numbers read as they go.
void widenResultRows(SelectedInversePlan::State& plan) {
    plan.resultRows = allocateArray<std::int64_t>(plan.cost.entries, plan.memory);
    keptPattern(plan).rowIndices.visit(
        [&](auto rows) { std::copy(rows.begin(), rows.end(), plan.resultRows.begin()); });
}

}  // namespace

SelectedInversePlan::SelectedInversePlan() = default;
SelectedInversePlan::SelectedInversePlan(std::unique_ptr<State> state) : state_(std::move(state)) {}
SelectedInversePlan::SelectedInversePlan(SelectedInversePlan&&) noexcept = default;
SelectedInversePlan& SelectedInversePlan::operator=(SelectedInversePlan&&) noexcept = default;
SelectedInversePlan::~SelectedInversePlan() = default;

std::int64_t SelectedInversePlan::order() const { return state_ ? state_->n : 0; }
SelectedInverseCost SelectedInversePlan::cost() const { return state_ ? state_->cost : SelectedInverseCost{}; }
int SelectedInversePlan::threads() const { return state_ ? state_->kernel.threads : 1; }
CompressedColumns SelectedInversePlan::pattern() const { return state_ ? keptPattern(*state_) : CompressedColumns{}; }

SelectedInversePlan planSelectedInverse(const CompressedColumns& factor, std::span<const double> requestedPairs,
                                        std::int64_t pairCount, const CallOptions& options) {
    validateCall(factor, requestedPairs, pairCount, options);
    auto plan = std::make_unique<SelectedInversePlan::State>();
    makePlan(factor, requestedPairs, pairCount, options, true, *plan);
    return SelectedInversePlan(std::move(plan));
}

void runSelectedInverse(SelectedInversePlan& plan, const CompressedColumns& factor, const CreateResult& createResult,
                        const std::function<bool()>& stopRequested) {
    if (!plan.state_) throw std::invalid_argument("The plan is empty (moved from); make a plan first.");
    checkSamePattern(*plan.state_, factor);
    runOnPlan(*plan.state_, factor, createResult, stopRequested, false);
}

void runSelectedInverse(SelectedInversePlan& plan, std::span<const double> factorValues, std::span<double> values,
                        const std::function<bool()>& stopRequested) {
    if (!plan.state_) throw std::invalid_argument("The plan is empty (moved from); make a plan first.");
    SelectedInversePlan::State& state = *plan.state_;
    checkValueCounts(state, factorValues, values);
    const StopPoll poll(&stopRequested);
    poll.ask();
    if (state.resultRows.size() == 0) widenResultRows(state);
    // L and P both in the plan's arrays, which its analysis was made from: the
    // numbers read no index that the caller gave.
    const ResultColumns result{keptStarts(state), state.resultRows, values};
    computeSelectedInverse(state.kernel, keptFactor(state, factorValues), result, state.workspace, &stopRequested,
                           nullptr, state.arithmetic);
}

void runSelectedInverse(const CompressedColumns& factor, std::span<const double> requestedPairs, std::int64_t pairCount,
                        const CallOptions& options, const CreateResult& createResult) {
    validateCall(factor, requestedPairs, pairCount, options);
    // On the stack: a host that ends the call inside createResult without
    // unwinding reclaims the plan's arrays, its own memory, and nothing else
    // is left.
    SelectedInversePlan::State plan;
    makePlan(factor, requestedPairs, pairCount, options, false, plan);
    runOnPlan(plan, factor, createResult, options.stopRequested, true);
}

SelectedInverseCost selectedInverseCost(const CompressedColumns& factor, std::span<const double> requestedPairs,
                                        std::int64_t pairCount, const CallOptions& options) {
    validateCall(factor, requestedPairs, pairCount, options);
    const int threads = resolveThreads(options.threads);
    const OwnedArray<std::int32_t> parents = factorParents(factor, options.memory, threads);
    const std::optional<SparsePattern> closed =
        closeIfNeeded(factor, parents, requestedPairs, pairCount, options, threads);
    return costOf(factor, closedPattern(factor, closed).colStarts);
}

std::int64_t bitmapStrategyBytes(std::int64_t n) {
    // For n = 16 this is 3 words, or 24 bytes.
    return triangleWordCount(static_cast<std::int32_t>(n)) * static_cast<std::int64_t>(sizeof(std::uint64_t));
}

}  // namespace kelmora
