#pragma once
// The module's kernel alone on a given pattern, as the tests drive it.

#include <cstdint>
#include <optional>
#include <vector>

#include "inverse/selected_inverse.hpp"
#include "owned_columns.hpp"

namespace kelmora::testing {

inline CompressedColumns viewOf(const OwnedColumns& a) {
    return CompressedColumns{a.n, a.colStarts, a.rowIndices, a.values};
}

// The rows as 32-bit integers, as SciPy stores them while they fit.
inline std::vector<std::int32_t> narrowRows(const OwnedColumns& a) {
    return std::vector<std::int32_t>(a.rowIndices.begin(), a.rowIndices.end());
}

// `a` with its rows read from `rows`, their 32-bit copy.
inline CompressedColumns viewOf(const OwnedColumns& a, const std::vector<std::int32_t>& rows) {
    return CompressedColumns{a.n, a.colStarts, rows, a.values};
}

// Every target this processor runs: the baseline and each better one up to
// the best (a processor with AVX-512F has AVX).
inline std::vector<VectorTarget> vectorTargets() {
    std::vector<VectorTarget> targets{VectorTarget::Baseline};
    const VectorTarget best = detectVectorTarget();
    if (best == VectorTarget::Avx || best == VectorTarget::Avx512) targets.push_back(VectorTarget::Avx);
    if (best == VectorTarget::Avx512) targets.push_back(VectorTarget::Avx512);
    return targets;
}

// The kernel's plan for L on the closed pattern of `pattern` (its values are
// not read).
inline KernelPlan planOn(const OwnedColumns& l, const OwnedColumns& pattern, const KernelTuning& tuning = {}) {
    return planKernel(viewOf(l), viewOf(pattern), systemMemory(), tuning);
}

// Z for the factor L on the closed pattern of `pattern` (its values are not
// read), in the pattern's entry order; the slots of Z hold `initial` before the
// kernel runs, on `target` or else the detected one, divided as `tuning` says,
// in `arithmetic`.
inline std::vector<double> kernelOnPattern(const OwnedColumns& l, const OwnedColumns& pattern,
                                           std::optional<VectorTarget> target = std::nullopt, double initial = 1.0,
                                           const KernelTuning& tuning = {}, Arithmetic arithmetic = Arithmetic::Exact) {
    std::vector<std::int64_t> starts = pattern.colStarts, rows = pattern.rowIndices;
    std::vector<double> z(rows.size(), initial);
    const CompressedColumns factor = viewOf(l);
    KernelPlan plan = planOn(l, pattern, tuning);
    if (target) plan.target = *target;
    KernelWorkspace workspace = makeKernelWorkspace(plan, systemMemory());
    computeSelectedInverse(plan, factor, ResultColumns{starts, rows, z}, workspace, nullptr, nullptr, arithmetic);
    return z;
}

}  // namespace kelmora::testing
