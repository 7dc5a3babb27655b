#pragma once
// What the C++ benchmarks share: a named test matrix and the best of repeated runs.

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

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

// The best of several runs of each of `runs`, taking them in turn round after
// round: a slow spell of the machine then falls on all of them alike, so that
// their ratios hold even when the machine's speed drifts.
inline std::vector<double> bestSecondsInTurn(int repeats, const std::vector<std::function<void()>>& runs) {
    std::vector<double> best(runs.size(), 1e300);
    for (int k = 0; k < repeats; ++k)
        for (std::size_t i = 0; i < runs.size(); ++i) best[i] = std::min(best[i], bestSeconds(1, runs[i]));
    return best;
}

}  // namespace kelmora::bench
