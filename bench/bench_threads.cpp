// Speedups of the kernel and of the whole driver call over one thread, against
// CHOLMOD's single-thread supernodal factorization of the same matrix, in the
// same run. Every run with T threads has the cores first..first+T−1 to itself
// (the threads inherit the caller's affinity); times are the best of several,
// the counts taken in turn.
//
//   bench_threads [--quick | --forests] [FIRST_CORE]   (--forests: the forests alone)

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "cholmod_factor.hpp"
#include "driver/run_selected_inverse.hpp"
#include "inverse/selected_inverse.hpp"
#include "kernel_call.hpp"

using namespace kelmora;
using namespace kelmora::testing;
using kelmora::bench::bestSecondsInTurn;
using kelmora::bench::Matrix;

namespace {

// This thread, and the threads it starts, on cores first..first+count−1.
void pinTo(int first, int count) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = first; c < first + count; ++c) CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// The kernel on L's pattern with its own workspace for a thread count.
struct KernelOnThreads {
    std::vector<std::int64_t> starts, rows;
    std::vector<double> z;
    KernelPlan plan;
    KernelWorkspace ws;

    KernelOnThreads(const OwnedColumns& l, int threads) : starts(l.colStarts), rows(l.rowIndices), z(rows.size()) {
        KernelTuning tuning;
        tuning.threads = threads;
        plan = planKernel(viewOf(l), viewOf(l), systemMemory(), tuning);
        ws = makeKernelWorkspace(plan, systemMemory());
    }
    void run(const OwnedColumns& l) { computeSelectedInverse(plan, viewOf(l), ResultColumns{starts, rows, z}, ws); }
};

void callOnThreads(const OwnedColumns& l, int threads) {
    OwnedArray<std::int64_t> starts, rows;
    OwnedArray<double> values;
    CallOptions options;
    options.threads = threads;
    runSelectedInverse(viewOf(l), {}, 0, options, [&](std::int64_t n, std::int64_t m) {
        starts = allocateArray<std::int64_t>(n + 1, systemMemory());
        rows = allocateArray<std::int64_t>(m, systemMemory());
        values = allocateArray<double>(m, systemMemory());
        return ResultColumns{starts, rows, values};
    });
}

// Forests: T threads on a diagonal or block-diagonal factor against one; and
// far more threads asked for than the cores allow, against as many as there
// are cores.
void benchForests(int first, const std::vector<int>& counts, int repeats) {
    std::printf("\n== forests: the whole call on T threads against one (at most 1.1 wanted)\n");
    std::printf("  %-28s", "factor");
    for (const int t : counts) std::printf(" %8d", t);
    std::printf("\n");
    const std::pair<const char*, OwnedColumns> factors[] = {
        {"diagonal, n = 2e6", blockDiagonalFactor(2000000, 1)},
        {"blocks of 8, n = 1.6e6", blockDiagonalFactor(200000, 8)},
        {"blocks of 64, n = 6.4e5", blockDiagonalFactor(10000, 64)}};
    for (const auto& [name, l] : factors) {
        std::vector<std::function<void()>> runs;
        for (const int t : counts)
            runs.emplace_back([&l, first, t] {
                pinTo(first, t);
                callOnThreads(l, t);
            });
        const std::vector<double> seconds = bestSecondsInTurn(repeats, runs);
        std::printf("  %-28s", name);
        for (std::size_t i = 0; i < counts.size(); ++i) std::printf(" %8.2f", seconds[i] / seconds[0]);
        std::printf("   (1 thread: %.4f s)\n", seconds[0]);
    }
    const int cores = std::min(4, counts.back());
    const OwnedColumns l = choleskyFactor(gridLaplacian3d(30, 30, 30), Ordering::Amd);
    const std::vector<double> seconds = bestSecondsInTurn(repeats, {[&] {
                                                                        pinTo(first, cores);
                                                                        callOnThreads(l, cores);
                                                                    },
                                                                    [&] {
                                                                        pinTo(first, cores);
                                                                        callOnThreads(l, 64);
                                                                    }});
    std::printf(
        "\n== oversubscription: 64 threads asked for on %d cores, against %d threads (grid3d-30^3, AMD): %.2f\n", cores,
        cores, seconds[1] / seconds[0]);
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false, forestsAlone = false;
    int first = 1;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[k], "--forests") == 0)
            forestsAlone = true;
        else
            first = std::atoi(argv[k]);
    }
    const int cores = static_cast<int>(std::thread::hardware_concurrency()) - first;
    std::vector<int> counts;
    for (const int t : {1, 2, 4, 8, 14})
        if (t <= cores) counts.push_back(t);
    const std::vector<Matrix> matrices =
        quick ? std::vector<Matrix>{{"grid3d-20^3", [] { return gridLaplacian3d(20, 20, 20); }, Ordering::Amd}}
              : std::vector<Matrix>{{"grid2d-600x600", [] { return gridLaplacian2d(600, 600); }, Ordering::Amd},
                                    {"grid3d-40^3", [] { return gridLaplacian3d(40, 40, 40); }, Ordering::Amd},
                                    {"grid3d-40^3", [] { return gridLaplacian3d(40, 40, 40); }, Ordering::Metis}};
    const int repeats = 5;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (forestsAlone) {
        benchForests(first, counts, repeats);
        return 0;
    }
    std::printf("kelmoraSel on threads: speedups over one thread, cores %d.., best of %d\n", first, repeats);
    for (const Matrix& mx : matrices) {
        pinTo(first, 1);
        const OwnedColumns a = mx.make();
        const OwnedColumns l = choleskyFactor(a, mx.ordering);
        const double cholmod = timeFactorization(a, mx.ordering, true, repeats).factorSeconds;
        std::printf("\n== %s, %s: n = %lld, nnz(L) = %lld; CHOLMOD supernodal factorization, one thread: %.4f s\n",
                    mx.name.c_str(), orderingName(mx.ordering).c_str(), static_cast<long long>(l.n),
                    static_cast<long long>(l.nnz()), cholmod);
        std::printf("  %8s %12s %9s %10s %12s %9s %10s\n", "threads", "kernel s", "speedup", "/ CHOLMOD", "call s",
                    "speedup", "/ CHOLMOD");
        // Every thread count's runs in turn, round after round, so that a slow
        // spell of the machine falls on all counts alike.
        std::vector<KernelOnThreads> kernels;
        std::vector<std::function<void()>> kernelRuns, callRuns;
        kernels.reserve(counts.size());
        for (const int t : counts) {
            KernelOnThreads* kernelRun = &kernels.emplace_back(l, t);
            kernelRuns.emplace_back([&l, kernelRun, first, t] {
                pinTo(first, t);
                kernelRun->run(l);
            });
            callRuns.emplace_back([&l, first, t] {
                pinTo(first, t);
                callOnThreads(l, t);
            });
        }
        const std::vector<double> kernel = bestSecondsInTurn(repeats, kernelRuns);
        const std::vector<double> call = bestSecondsInTurn(repeats, callRuns);
        for (std::size_t i = 0; i < counts.size(); ++i)
            std::printf("  %8d %12.4f %9.2f %10.2f %12.4f %9.2f %10.2f\n", counts[i], kernel[i], kernel[0] / kernel[i],
                        kernel[i] / cholmod, call[i], call[0] / call[i], call[i] / cholmod);
    }
    if (!quick) benchForests(first, counts, repeats);
    return 0;
}
