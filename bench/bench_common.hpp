#pragma once
// What the C++ benchmarks share: a named test matrix and the best of repeated runs.

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "cholmod_factor.hpp"

namespace kelmora::bench {

struct Matrix {
    std::string name;
    std::function<testing::OwnedColumns()> make;
    testing::Ordering ordering;
};

template <class F>
double bestSeconds(int repeats, F&& f) {
    double best = 1e300;
    for (int k = 0; k < repeats; ++k) {
        const auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace kelmora::bench
