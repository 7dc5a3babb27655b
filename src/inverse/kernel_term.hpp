#pragma once
// The arithmetic of the recursion, written once for every site that computes
// it: the single columns, the tiles of the dense blocks, scalar and vector.

namespace kelmora::kernel {

// One term subtracted from its sum: c − (z·f)·(1/d), with z an entry of Z, f
// L's entry of the term and 1/d L's reciprocal diagonal, the product, the
// scaling and the difference each rounded on its own. The same text for a
// double and for a vector of doubles (f and 1/d then broadcast), so that every
// vector lane rounds as the scalar does; no contraction fuses it (the build
// forbids it), on any target.
// Always inlined, so no call passes a vector and the ABI note about 32-byte
// vectors without AVX does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
template <class T>
[[gnu::always_inline]] inline T lessTerm(T c, T z, T f, T reciprocal) {
    return c - (z * f) * reciprocal;
}
#pragma GCC diagnostic pop

// L's reciprocal diagonal 1/d, which every term of the column scales by.
[[gnu::always_inline]] inline double reciprocalOf(double d) { return 1.0 / d; }

// Where the sum of the diagonal entry Z(i, i) starts: 1/(d·d).
[[gnu::always_inline]] inline double diagonalStart(double d) { return 1.0 / (d * d); }

}  // namespace kelmora::kernel
