// libFuzzer target over the driver's whole entry. Arbitrary bytes become a
// factor (any order, column starts, rows and values: NaN, infinities, zeros,
// denormals), a pair matrix and a strategy. Every input must be refused with
// std::invalid_argument, std::length_error or std::bad_alloc, or give a result
// that is exactly the closed pattern, well formed, and the same bits from both
// strategies. Anything else (another exception, a sanitizer report) is a finding.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "driver/run_selected_inverse.hpp"
#include "brute_force_closure.hpp"
#include "fuzz_bytes.hpp"

namespace {

using kelmora::fuzz::Bytes;

double valueFrom(Bytes& in) {
    // The values in rows, as written.
    // clang-format off
    static const double special[] = {0.0, -0.0, 1.0, -1.0, 2.0, 0.5, 3.0, -2.5,
                                     std::numeric_limits<double>::quiet_NaN(),
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(),
                                     std::numeric_limits<double>::denorm_min(), 1e300, -1e-300};
    // clang-format on
    const std::uint8_t b = in.next();
    if (b < 200) return special[b % std::size(special)];
    return std::bit_cast<double>(static_cast<std::uint64_t>(in.raw64()));
}

double pairValueFrom(Bytes& in, std::int64_t n) {
    const std::uint8_t b = in.next();
    if (b < 160) return 1.0 + static_cast<double>(b % std::max<std::int64_t>(n, 1));  // in range
    if (b < 200) return 0.5 * static_cast<double>(b - 170);                           // halves around 0..n
    return valueFrom(in);
}

struct Result {
    std::vector<std::int64_t> colStarts, rowIndices;
    std::vector<double> values;
};

// The driver into owned arrays; createResult checks what it is asked for.
bool run(const kelmora::CompressedColumns& f, const std::vector<double>& pairs, std::int64_t k,
         std::optional<double> strategy, Result& out) {
    try {
        kelmora::runSelectedInverse(f, pairs, k, {strategy}, [&](std::int64_t n, std::int64_t m) {
            if (n != f.n || m < 0) std::abort();
            out.colStarts.assign(n + 1, -1);
            out.rowIndices.assign(m, -1);
            out.values.assign(m, -7.0);
            return kelmora::ResultColumns{out.colStarts, out.rowIndices, out.values};
        });
        return true;
    } catch (const std::invalid_argument&) {
    } catch (const std::length_error&) {
    } catch (const std::bad_alloc&) {
    }
    return false;
}

// The pairs as 0-based positions, rounded as the fuzzer draws them.
std::vector<std::pair<std::int64_t, std::int64_t>> positionsOf(const std::vector<double>& pairs, std::int64_t k) {
    std::vector<std::pair<std::int64_t, std::int64_t>> positions;
    for (std::int64_t i = 0; i < k; ++i)
        positions.push_back({static_cast<std::int64_t>(std::floor(pairs[i] + 0.5)) - 1,
                             static_cast<std::int64_t>(std::floor(pairs[k + i] + 0.5)) - 1});
    return positions;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in{data, size};
    const std::uint8_t shape = in.next();
    std::int64_t n = 1 + in.next() % 12;
    if (shape == 255) n = in.raw64();  // any order at all
    const bool wellFormed = shape % 4 != 0;

    // Column starts: mostly a running sum of small counts, sometimes anything.
    const std::size_t startCount = n < 0 ? 0 : n < 13 ? static_cast<std::size_t>(n + 1) : 14;
    std::vector<std::int64_t> starts(startCount, 0);
    for (std::size_t c = 1; c < startCount; ++c) {
        const std::uint8_t b = in.next();
        starts[c] = wellFormed || b < 230
                        ? static_cast<std::int64_t>(static_cast<std::uint64_t>(starts[c - 1]) + 1 + b % 5)
                        : in.raw64();
    }
    if (!starts.empty() && !wellFormed && in.next() > 240) starts[0] = in.next();
    const std::int64_t nnz = starts.empty() ? 0 : std::clamp<std::int64_t>(starts.back(), 0, 80);
    std::vector<std::int64_t> rows(static_cast<std::size_t>(nnz));
    std::vector<double> values(static_cast<std::size_t>(nnz));
    // Rows are built against an order capped far below the int64 range, so that
    // the decoder's own arithmetic cannot overflow whatever n is.
    const std::int64_t cap = std::min<std::int64_t>(n, std::int64_t{1} << 20);
    for (std::int64_t c = 0, p = 0; p < nnz; ++p) {
        while (c + 1 < static_cast<std::int64_t>(startCount) - 1 && starts[c + 1] <= p) ++c;
        const std::uint8_t b = in.next();
        // Diagonal first, then rows below it; or anything, for the ill-formed.
        rows[p] = !wellFormed && b > 220 ? static_cast<std::int8_t>(in.next())
                  : p == starts[c] || p == 0
                      ? c
                      : std::min<std::int64_t>(std::min(rows[p - 1], cap) + 1 + b % 3, cap + (b > 250));
        values[p] = valueFrom(in);
    }
    const std::int64_t k = in.next() % 9;
    std::vector<double> pairs(static_cast<std::size_t>(2 * k));
    for (double& v : pairs) v = pairValueFrom(in, n);
    const std::uint8_t s = in.next() % 5;
    const std::optional<double> strategy = s == 0   ? std::nullopt
                                           : s == 1 ? std::optional<double>{1.0}
                                           : s == 2 ? std::optional<double>{0.0}
                                           : s == 3 ? std::optional<double>{-1.0}
                                                    : std::optional<double>{std::numeric_limits<double>::quiet_NaN()};

    const kelmora::CompressedColumns factor{n, starts, rows, values};
    // The third call reads the same rows stored as 32-bit integers.
    const std::vector<std::int32_t> narrowRows(rows.begin(), rows.end());
    const kelmora::CompressedColumns narrowFactor{n, starts, narrowRows, values};
    Result bitmap, lists;
    const bool acceptedBitmap = run(factor, pairs, k, 1.0, bitmap);
    const bool acceptedLists = run(factor, pairs, k, 0.0, lists);
    Result chosen;
    const bool accepted = run(narrowFactor, pairs, k, strategy, chosen);
    if (acceptedBitmap != acceptedLists || accepted != acceptedBitmap) std::abort();
    if (!accepted) return 0;

    // Both strategies give the same result, bit for bit.
    if (bitmap.colStarts != lists.colStarts || bitmap.rowIndices != lists.rowIndices ||
        std::memcmp(bitmap.values.data(), lists.values.data(), bitmap.values.size() * sizeof(double)) != 0 ||
        chosen.rowIndices != bitmap.rowIndices ||
        std::memcmp(chosen.values.data(), bitmap.values.data(), bitmap.values.size() * sizeof(double)) != 0)
        std::abort();
    // Well formed, and exactly the closed pattern.
    const std::vector<char> closed = kelmora::testing::bruteForceClosure(factor, positionsOf(pairs, k));
    if (bitmap.colStarts.size() != static_cast<std::size_t>(n + 1) || bitmap.colStarts[0] != 0) std::abort();
    std::size_t expected = 0;
    for (char c : closed) expected += c;
    if (bitmap.colStarts[n] != static_cast<std::int64_t>(expected)) std::abort();
    for (std::int64_t c = 0; c < n; ++c)
        for (std::int64_t p = bitmap.colStarts[c]; p < bitmap.colStarts[c + 1]; ++p) {
            const std::int64_t r = bitmap.rowIndices[p];
            if (r < c || r >= n || !closed[c * n + r]) std::abort();
            if (p > bitmap.colStarts[c] && r <= bitmap.rowIndices[p - 1]) std::abort();
        }
    return 0;
}
