#pragma once
// The arithmetic of the recursion, written once for every site that computes
// it: the single columns, the tiles of the dense blocks, scalar and vector.

namespace kelmora::kernel {

// One term subtracted from its sum: c = c − (z·f)·(1/d), with z an entry of Z,
// f L's entry of the term and 1/d L's reciprocal diagonal, the product, the
// scaling and the difference each rounded on its own. The same text for a
// double and for a vector of doubles (f and 1/d then broadcast), so that every
// vector lane rounds as the scalar does; no contraction fuses it (the build
// forbids it), on any target. Everything by reference and always inlined, so
// that no vector crosses a call, whichever target the caller is compiled for.
template <class T>
[[gnu::always_inline]] inline void subtractTerm(T& c, const T& z, const T& f, const T& reciprocal) {
    c = c - (z * f) * reciprocal;
}

// L's reciprocal diagonal 1/d, which every term of the column scales by.
[[gnu::always_inline]] inline double reciprocalOf(double d) { return 1.0 / d; }

// Where the sum of the diagonal entry Z(i, i) starts: 1/(d·d).
[[gnu::always_inline]] inline double diagonalStart(double d) { return 1.0 / (d * d); }

}  // namespace kelmora::kernel
