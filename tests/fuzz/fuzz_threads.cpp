// libFuzzer target over the threaded kernel. Bytes choose an order, a density,
// a seed and a few requested pairs; the seed draws a lower-triangular factor
// (diagonal first, rows ascending; any values, NaN and infinities among them),
// which the driver closes and computes on one thread, in the arithmetic that a
// last byte chooses. The kernel then runs on
// that closed pattern again on 2 to 8 threads, with thresholds so small that
// nearly every supernode is shared and nearly every subtree its own task: its
// result must have the same bits as the one thread's. Anything else (a
// difference, an exception, a sanitizer report) is a finding.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "driver/run_selected_inverse.hpp"
#include "fuzz_bytes.hpp"
#include "inverse/selected_inverse.hpp"

namespace {

using kelmora::fuzz::Bytes;

// splitmix64: the factor's pattern and values from one seed.
struct Draw {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    double value() {
        const std::uint64_t b = next();
        if (b % 64 == 0) return std::numeric_limits<double>::quiet_NaN();
        if (b % 64 == 1) return std::numeric_limits<double>::infinity();
        if (b % 64 == 2) return 0.0;
        return 0.5 + static_cast<double>(b >> 11) * 0x1p-53;
    }
};

struct Result {
    std::vector<std::int64_t> colStarts, rowIndices;
    std::vector<double> values;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in{data, size};
    const std::int64_t n = 8 + in.next() % 112;
    const unsigned density = 1 + in.next() % 40;  // percent below the diagonal
    Draw draw{static_cast<std::uint64_t>(in.raw64())};

    std::vector<std::int64_t> starts{0}, rows;
    std::vector<double> values;
    for (std::int64_t c = 0; c < n; ++c) {
        rows.push_back(c);
        values.push_back(1.0 + draw.value());
        for (std::int64_t r = c + 1; r < n; ++r)
            if (draw.next() % 100 < density) {
                rows.push_back(r);
                values.push_back(draw.value() - 1.0);
            }
        starts.push_back(static_cast<std::int64_t>(rows.size()));
    }
    const std::int64_t k = in.next() % 6;
    std::vector<double> pairs;
    for (std::int64_t i = 0; i < 2 * k; ++i) pairs.push_back(1.0 + static_cast<double>(in.next() % n));

    kelmora::KernelTuning tuning;
    tuning.threads = 2 + in.next() % 7;
    tuning.threadedWork = 0;
    tuning.threadedWorkPerColumn = 0;
    tuning.grain = 64.0 * (1 + in.next() % 64);
    tuning.soloOrder = 8 + in.next() % 32;
    tuning.sharedWork = 256.0 * (1 + in.next() % 64);
    kelmora::CallOptions options;
    options.arithmetic = in.next() % 2 ? kelmora::Arithmetic::Scaled : kelmora::Arithmetic::Exact;

    const kelmora::CompressedColumns factor{n, starts, rows, values};
    Result one;
    kelmora::runSelectedInverse(factor, pairs, k, options, [&](std::int64_t order, std::int64_t m) {
        one.colStarts.assign(order + 1, 0);
        one.rowIndices.assign(m, 0);
        one.values.assign(m, 0.0);
        return kelmora::ResultColumns{one.colStarts, one.rowIndices, one.values};
    });

    std::vector<std::int64_t> patternStarts = one.colStarts, patternRows = one.rowIndices;
    std::vector<double> many(one.values.size(), -7.0);
    const kelmora::KernelPlan plan = kelmora::planKernel(
        factor, kelmora::CompressedColumns{n, one.colStarts, one.rowIndices, {}}, kelmora::systemMemory(), tuning);
    kelmora::KernelWorkspace workspace = kelmora::makeKernelWorkspace(plan, kelmora::systemMemory());
    kelmora::computeSelectedInverse(plan, factor, kelmora::ResultColumns{patternStarts, patternRows, many}, workspace,
                                    nullptr, nullptr, options.arithmetic);
    if (std::memcmp(many.data(), one.values.data(), many.size() * sizeof(double)) != 0) std::abort();
    return 0;
}
