#pragma once
// The two arithmetics of the recursion's terms. Both subtract every entry's
// terms in the same ascending order, round every operation on its own (no
// fused multiply-add, no contraction) and so give the same bits on every
// thread count and every IEEE machine; they differ in what one term rounds.

#include <optional>
#include <string_view>

namespace kelmora {

enum class Arithmetic {
    // t = (Z(g, r)·L(g, i))·(1/d): two rounded multiplies per term. The
    // default, and the bits every earlier release gave.
    Exact,
    // t = Z(g, r)·(L(g, i)·(1/d)): L's entry scaled by its column's reciprocal
    // diagonal first, then one rounded multiply per term. One rounding fewer
    // per term, and about half the multiplies; its bits differ from the exact
    // arithmetic's in the last places.
    Scaled,
};

// The arithmetic that the hosts name "exact" or "scaled"; none for any other
// name.
inline std::optional<Arithmetic> arithmeticNamed(std::string_view name) {
    if (name == "exact") return Arithmetic::Exact;
    if (name == "scaled") return Arithmetic::Scaled;
    return std::nullopt;
}

}  // namespace kelmora
