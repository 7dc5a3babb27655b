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

// The dense tiles, compiled for the baseline target and, on x86, again for
// AVX; rowsBelow and diagonalRows choose the copy at run time.
namespace baseline {
#include "inverse/kernel_tiles.inc"
}  // namespace baseline

#if defined(__x86_64__) || defined(__i386__)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx")
#endif
namespace avx {
#include "inverse/kernel_tiles.inc"
}  // namespace avx
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

}  // namespace

void rowsBelow(VectorTarget target, const CompressedColumns& factor, WorkArea& area, const Supernode& node,
               std::size_t r0, std::size_t r1, const Progress* reported) {
#if defined(__x86_64__) || defined(__i386__)
    if (target == VectorTarget::Avx) return avx::rowsBelowBody(factor, area, node, r0, r1, reported);
#endif
    (void)target;
    baseline::rowsBelowBody(factor, area, node, r0, r1, reported);
}

void diagonalRows(VectorTarget target, const CompressedColumns& factor, const ResultColumns& inverse, WorkArea& area,
                  const Supernode& node, std::size_t q0, std::size_t q1, const Wavefront* wavefront) {
#if defined(__x86_64__) || defined(__i386__)
    if (target == VectorTarget::Avx) return avx::diagonalRowsBody(factor, inverse, area, node, q0, q1, wavefront);
#endif
    (void)target;
    baseline::diagonalRowsBody(factor, inverse, area, node, q0, q1, wavefront);
}

}  // namespace kelmora::kernel
