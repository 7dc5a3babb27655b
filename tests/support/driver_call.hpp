#pragma once
// Runs the driver into owned arrays, as a C++ caller of the module would.

#include <cstdint>
#include <optional>
#include <vector>

#include "driver/run_selected_inverse.hpp"
#include "kernel_call.hpp"
#include "owned_columns.hpp"

namespace kelmora::testing {

struct DriverResult {
    OwnedColumns z;
    int createCalls = 0;
};

// Pairs as MATLAB passes them: k×2, column-major, 1-based.
inline DriverResult callDriver(const OwnedColumns& factor, const std::vector<double>& pairs,
                               std::optional<double> strategy = std::nullopt) {
    DriverResult out;
    runSelectedInverse(viewOf(factor), pairs, static_cast<std::int64_t>(pairs.size() / 2), CallOptions{strategy},
                       [&out](std::int64_t n, std::int64_t m) {
                           ++out.createCalls;
                           out.z.n = n;
                           out.z.colStarts.assign(n + 1, -1);
                           out.z.rowIndices.assign(m, -1);
                           out.z.values.assign(m, -1.0);
                           return ResultColumns{out.z.colStarts, out.z.rowIndices, out.z.values};
                       });
    return out;
}

}  // namespace kelmora::testing
