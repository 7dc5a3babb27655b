// The dense tiles of a supernode's rows of T and of its diagonal block, for
// each vector target, and the choice between them at run time.

#include <cstring>
#include <optional>
#include <utility>

#include "inverse/kernel_block.hpp"
#include "inverse/kernel_term.hpp"

namespace kelmora::kernel {
namespace {

// The vector helpers of the tiles are always inlined, so no call passes a
// vector and the ABI note about 32-byte vectors without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

// The dense tiles, compiled for each arithmetic on the baseline target and,
// on x86, again on AVX, and the exact arithmetic's once more on AVX-512;
// rowsBelow and diagonalRows choose the copy at run time. Eight lanes do
// twice the exact arithmetic's two multiplies a term per cycle where the
// processor does 512-bit arithmetic at full width (the kernel 1.1–1.4× as
// fast on the 2-D and 3-D grids, 1 and 8 threads, when this was measured).
// The scaled arithmetic, one multiply a term, is bound on either width by the
// loads of Z from the second-level cache: eight lanes gave it 0.92–1.08× the
// speed of four, so it stays on AVX.
namespace baseline {
constexpr std::size_t lanes = 4;
using Terms = ExactTerms;
#include "inverse/kernel_tiles.inc"
}  // namespace baseline
namespace baselineScaled {
constexpr std::size_t lanes = 4;
using Terms = ScaledTerms;
#include "inverse/kernel_tiles.inc"
}  // namespace baselineScaled

#if defined(__x86_64__) || defined(__i386__)
// What lies between the two compiles for the instruction set `isa`.
#define KELMORA_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define KELMORA_BEGIN_TARGET(isa) \
    KELMORA_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define KELMORA_END_TARGET KELMORA_PRAGMA(clang attribute pop)
#else
#define KELMORA_BEGIN_TARGET(isa) KELMORA_PRAGMA(GCC push_options) KELMORA_PRAGMA(GCC target(isa))
#define KELMORA_END_TARGET KELMORA_PRAGMA(GCC pop_options)
#endif

KELMORA_BEGIN_TARGET("avx")
namespace avx {
constexpr std::size_t lanes = 4;
using Terms = ExactTerms;
#include "inverse/kernel_tiles.inc"
}  // namespace avx
namespace avxScaled {
constexpr std::size_t lanes = 4;
using Terms = ScaledTerms;
#include "inverse/kernel_tiles.inc"
}  // namespace avxScaled
KELMORA_END_TARGET

KELMORA_BEGIN_TARGET("avx512f")
namespace avx512 {
constexpr std::size_t lanes = 8;
using Terms = ExactTerms;
#include "inverse/kernel_tiles.inc"
}  // namespace avx512
KELMORA_END_TARGET
#endif

}  // namespace

VectorTarget tilesTarget(VectorTarget target, Arithmetic arithmetic) {
    if (target == VectorTarget::Avx512 && arithmetic == Arithmetic::Scaled) return VectorTarget::Avx;
    return target;
}

void rowsBelow(VectorTarget target, const CompressedColumns& factor, WorkArea& area, const Supernode& node,
               std::size_t r0, std::size_t r1, const Progress* reported) {
    const bool scaled = area.arithmetic == Arithmetic::Scaled;
    switch (tilesTarget(target, area.arithmetic)) {
#if defined(__x86_64__) || defined(__i386__)
        case VectorTarget::Avx512: return avx512::rowsBelowBody(factor, area, node, r0, r1, reported);
        case VectorTarget::Avx:
            return scaled ? avxScaled::rowsBelowBody(factor, area, node, r0, r1, reported)
                          : avx::rowsBelowBody(factor, area, node, r0, r1, reported);
#endif
        default:
            return scaled ? baselineScaled::rowsBelowBody(factor, area, node, r0, r1, reported)
                          : baseline::rowsBelowBody(factor, area, node, r0, r1, reported);
    }
}

void diagonalRows(VectorTarget target, const CompressedColumns& factor, const ResultColumns& inverse, WorkArea& area,
                  const Supernode& node, std::size_t q0, std::size_t q1, const Wavefront* wavefront) {
    const bool scaled = area.arithmetic == Arithmetic::Scaled;
    switch (tilesTarget(target, area.arithmetic)) {
#if defined(__x86_64__) || defined(__i386__)
        case VectorTarget::Avx512: return avx512::diagonalRowsBody(factor, inverse, area, node, q0, q1, wavefront);
        case VectorTarget::Avx:
            return scaled ? avxScaled::diagonalRowsBody(factor, inverse, area, node, q0, q1, wavefront)
                          : avx::diagonalRowsBody(factor, inverse, area, node, q0, q1, wavefront);
#endif
        default:
            return scaled ? baselineScaled::diagonalRowsBody(factor, inverse, area, node, q0, q1, wavefront)
                          : baseline::diagonalRowsBody(factor, inverse, area, node, q0, q1, wavefront);
    }
}

}  // namespace kelmora::kernel
