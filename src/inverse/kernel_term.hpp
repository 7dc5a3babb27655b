#pragma once
// The arithmetic of the recursion, written once for every site that computes
// it: the single columns, the tiles of the dense blocks, scalar and vector.

#include "inverse/arithmetic.hpp"

namespace kelmora::kernel {

// One term subtracted from its sum, for each arithmetic (arithmetic.hpp), with
// z an entry of Z, f L's entry of the term and 1/d L's reciprocal diagonal. A
// site reads L's entry as g = entry(f, 1/d), or turns f into g in place with
// scale(f, 1/d), and subtracts the term with subtract(c, z, g, 1/d). The same
// text for a double and for a vector of doubles (f and 1/d then broadcast),
// so that every vector lane rounds as the scalar does; no contraction fuses
// it (the build forbids it), on any target. Everything by reference and
// always inlined, so that no vector crosses a call, whichever target the
// caller is compiled for.

// c = c − (z·f)·(1/d): the product, the scaling and the difference each
// rounded on its own.
struct ExactTerms {
    template <class T>
    [[gnu::always_inline]] static void scale(T&, const T&) {}
    [[gnu::always_inline]] static double entry(double f, double) { return f; }
    template <class T>
    [[gnu::always_inline]] static void subtract(T& c, const T& z, const T& f, const T& reciprocal) {
        c = c - (z * f) * reciprocal;
    }
};

// The scaled arithmetic: c = c − z·g with g = f·(1/d), each rounded on its
// own. g is the same rounded product at every site that forms it.
struct ScaledTerms {
    template <class T>
    [[gnu::always_inline]] static void scale(T& f, const T& reciprocal) {
        f = f * reciprocal;
    }
    [[gnu::always_inline]] static double entry(double f, double reciprocal) {
        scale(f, reciprocal);
        return f;
    }
    template <class T>
    [[gnu::always_inline]] static void subtract(T& c, const T& z, const T& g, const T&) {
        c = c - z * g;
    }
};

// Runs body(terms) with the term type of `arithmetic`, so that a routine's
// loops are compiled once for each arithmetic.
template <class Body>
[[gnu::always_inline]] inline decltype(auto) withTerms(Arithmetic arithmetic, Body&& body) {
    if (arithmetic == Arithmetic::Scaled) return body(ScaledTerms{});
    return body(ExactTerms{});
}

// L's reciprocal diagonal 1/d, which every term of the column scales by.
[[gnu::always_inline]] inline double reciprocalOf(double d) { return 1.0 / d; }

// Where the sum of the diagonal entry Z(i, i) starts: 1/(d·d).
[[gnu::always_inline]] inline double diagonalStart(double d) { return 1.0 / (d * d); }

}  // namespace kelmora::kernel
