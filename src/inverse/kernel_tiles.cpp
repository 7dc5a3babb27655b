// The dense tiles of a supernode's rows of T and of its diagonal block, for
// each vector target, and the choice between them at run time.

#include <cstring>
#include <optional>

#include "inverse/kernel_block.hpp"
#include "inverse/kernel_term.hpp"

namespace kelmora::kernel {
namespace {

// The vector helpers of the tiles are always inlined, so no call passes a
// vector and the ABI note about 32-byte vectors without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

// The dense tiles, compiled for each arithmetic on the baseline target and,
// on x86, again on AVX; rowsBelow and diagonalRows choose the copy at run
// time.
namespace baseline {
using Terms = ExactTerms;
#include "inverse/kernel_tiles.inc"
}  // namespace baseline
namespace baselineScaled {
using Terms = ScaledTerms;
#include "inverse/kernel_tiles.inc"
}  // namespace baselineScaled

#if defined(__x86_64__) || defined(__i386__)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx")
#endif
namespace avx {
using Terms = ExactTerms;
#include "inverse/kernel_tiles.inc"
}  // namespace avx
namespace avxScaled {
using Terms = ScaledTerms;
#include "inverse/kernel_tiles.inc"
}  // namespace avxScaled
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

}  // namespace

void rowsBelow(VectorTarget target, const CompressedColumns& factor, WorkArea& area, const Supernode& node,
               std::size_t r0, std::size_t r1, const Progress* reported) {
    const bool scaled = area.arithmetic == Arithmetic::Scaled;
#if defined(__x86_64__) || defined(__i386__)
    if (target == VectorTarget::Avx)
        return scaled ? avxScaled::rowsBelowBody(factor, area, node, r0, r1, reported)
                      : avx::rowsBelowBody(factor, area, node, r0, r1, reported);
#endif
    (void)target;
    if (scaled) return baselineScaled::rowsBelowBody(factor, area, node, r0, r1, reported);
    baseline::rowsBelowBody(factor, area, node, r0, r1, reported);
}

void diagonalRows(VectorTarget target, const CompressedColumns& factor, const ResultColumns& inverse, WorkArea& area,
                  const Supernode& node, std::size_t q0, std::size_t q1, const Wavefront* wavefront) {
    const bool scaled = area.arithmetic == Arithmetic::Scaled;
#if defined(__x86_64__) || defined(__i386__)
    if (target == VectorTarget::Avx)
        return scaled ? avxScaled::diagonalRowsBody(factor, inverse, area, node, q0, q1, wavefront)
                      : avx::diagonalRowsBody(factor, inverse, area, node, q0, q1, wavefront);
#endif
    (void)target;
    if (scaled) return baselineScaled::diagonalRowsBody(factor, inverse, area, node, q0, q1, wavefront);
    baseline::diagonalRowsBody(factor, inverse, area, node, q0, q1, wavefront);
}

}  // namespace kelmora::kernel
