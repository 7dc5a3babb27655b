#pragma once
// What the C++ benchmarks share: a named test matrix and the best of repeated runs.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cholmod_factor.hpp"
#include "driver/run_selected_inverse.hpp"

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

// A new result for one call, in arrays from the module's own allocator (huge
// pages for large ones, as a C++ caller would choose), untouched until the
// driver writes them.
struct NewResult {
    OwnedArray<std::int64_t> starts, rows;
    OwnedArray<double> values;

    CreateResult creator() {
        return [this](std::int64_t n, std::int64_t m) {
            starts = allocateArray<std::int64_t>(n + 1, systemMemory());
            rows = allocateArray<std::int64_t>(m, systemMemory());
            values = allocateArray<double>(m, systemMemory());
            return ResultColumns{starts, rows, values};
        };
    }
};

// A field of /proc/self/status, in kB.
inline long statusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

// The process's current size in kB, which becomes its peak from now on.
inline long resetPeakKb() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return statusKb("VmRSS:");
}

// Runs this program again with `args`, after `inChild` (which sets the
// child's CPUs or environment), and returns the start of what it printed.
inline std::string runSelf(const char* self, const std::vector<std::string>& args,
                           const std::function<void()>& inChild = {}) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        if (inChild) inChild();
        std::vector<char*> argv{const_cast<char*>(self)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(self, argv.data());
        _exit(127);
    }
    close(pipefd[1]);
    char buffer[256] = {};
    const ssize_t got = read(pipefd[0], buffer, sizeof buffer - 1);
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

}  // namespace kelmora::bench
