#pragma once
// Runs the driver into owned arrays, as a C++ caller of the module would.

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "driver/run_selected_inverse.hpp"
#include "kernel_call.hpp"
#include "owned_columns.hpp"

namespace kelmora::testing {

struct DriverResult {
    OwnedColumns z;
    int createCalls = 0;
};

// A createResult that makes the result in `out`, every element first set to
// a value the driver must overwrite.
inline CreateResult resultInto(DriverResult& out) {
    return [&out](std::int64_t n, std::int64_t m) {
        ++out.createCalls;
        out.z.n = n;
        out.z.colStarts.assign(n + 1, -1);
        out.z.rowIndices.assign(m, -1);
        out.z.values.assign(m, -1.0);
        return ResultColumns{out.z.colStarts, out.z.rowIndices, out.z.values};
    };
}

// Pairs as MATLAB passes them: k×2, column-major, counted from options.indexBase.
inline DriverResult callDriver(const CompressedColumns& factor, const std::vector<double>& pairs,
                               const CallOptions& options) {
    DriverResult out;
    runSelectedInverse(factor, pairs, static_cast<std::int64_t>(pairs.size() / 2), options, resultInto(out));
    return out;
}

// `count` pairs drawn at random in 1..n, as MATLAB passes them.
inline std::vector<double> randomPairs(std::int64_t n, int count, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<double> pairs(2 * static_cast<std::size_t>(count));
    for (double& v : pairs) v = 1 + static_cast<double>(rng() % static_cast<std::uint64_t>(n));
    return pairs;
}

enum class RowWidth { Wide, Narrow };

// Pairs 1-based, the factor's rows read as 64-bit integers, or as a 32-bit copy.
inline DriverResult callDriver(const OwnedColumns& factor, const std::vector<double>& pairs,
                               std::optional<double> strategy = std::nullopt, RowWidth width = RowWidth::Wide) {
    const std::vector<std::int32_t> narrow =
        width == RowWidth::Narrow ? narrowRows(factor) : std::vector<std::int32_t>{};
    const CompressedColumns view = width == RowWidth::Narrow ? viewOf(factor, narrow) : viewOf(factor);
    return callDriver(view, pairs, CallOptions{strategy});
}

// A call on a plan, for a factor of the plan's pattern.
inline DriverResult callPlan(SelectedInversePlan& plan, const CompressedColumns& factor) {
    DriverResult out;
    runSelectedInverse(plan, factor, resultInto(out));
    return out;
}

}  // namespace kelmora::testing
