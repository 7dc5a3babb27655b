// Speedups of the kernel and of the whole driver call over one thread, against
// CHOLMOD's supernodal factorization of the same matrix on the same cores, in
// the same run; and the memory of a call on each thread count. First, what a
// cache line costs to pass between two cores, on which every figure of threads
// depends, since a thread reads what others wrote. Every run with T threads
// has the cores first..first+T−1 to itself (the threads inherit the caller's
// affinity); times are the best of several, the counts taken in turn.
// CHOLMOD runs in a process of its own for each T, with OpenBLAS's threaded
// library on T threads where it is installed (its OpenMP kept to one thread),
// so that its BLAS threads start on those cores.
//
//   bench_threads [--quick | --forests | --arithmetic | --zeroed-vectors] [FIRST_CORE]
//                                            (--forests, --arithmetic: that section alone;
//                                            --zeroed-vectors: the calls into zeroed std::vectors
//                                            on 1 and 8 threads, in this process's malloc)
//   bench_threads --cholmod NAME ORDERING    (internal) CHOLMOD's best time, printed
//   bench_threads --peak NAME ORDERING T     (internal) one call on T threads, printing
//                                            its peak memory growth and the result's entries

#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "cholmod_factor.hpp"
#include "driver/run_selected_inverse.hpp"
#include "driver/result_vectors.hpp"
#include "inverse/selected_inverse.hpp"
#include "kernel_call.hpp"

using namespace kelmora;
using namespace kelmora::testing;
using kelmora::bench::bestSecondsInTurn;
using kelmora::bench::Matrix;
using kelmora::bench::NewResult;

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

    Arithmetic arithmetic = Arithmetic::Exact;

    KernelOnThreads(const OwnedColumns& l, int threads, Arithmetic arithmetic = Arithmetic::Exact)
        : starts(l.colStarts), rows(l.rowIndices), z(rows.size()), arithmetic(arithmetic) {
        KernelTuning tuning;
        tuning.threads = threads;
        plan = planKernel(viewOf(l), viewOf(l), systemMemory(), tuning);
        ws = makeKernelWorkspace(plan, systemMemory());
    }
    void run(const OwnedColumns& l) {
        computeSelectedInverse(plan, viewOf(l), ResultColumns{starts, rows, z}, ws, nullptr, nullptr, arithmetic);
    }
};

// Calls on a plan made once for a thread count: the numeric work of a loop
// over factors of one pattern. Each into the result of the call before (a
// loop that keeps its result), into a new one as a host's is (the module's
// allocator, whose pages nothing touched yet), or from L's values alone into
// the values of the call before.
struct PlanOnThreads {
    SelectedInversePlan plan;
    NewResult kept;
    std::vector<double> values;

    PlanOnThreads(const OwnedColumns& l, int threads) {
        CallOptions options;
        options.threads = threads;
        plan = planSelectedInverse(viewOf(l), {}, 0, options);
        runSelectedInverse(plan, viewOf(l), kept.creator());
        values.resize(static_cast<std::size_t>(plan.cost().entries));
        runSelectedInverse(plan, l.values, values);
    }
    void valuesAlone(const OwnedColumns& l) { runSelectedInverse(plan, l.values, values); }
    void intoKept(const OwnedColumns& l) {
        runSelectedInverse(plan, viewOf(l), [this](std::int64_t, std::int64_t) {
            return ResultColumns{kept.starts, kept.rows, kept.values};
        });
    }
    void intoNew(const OwnedColumns& l) {
        NewResult result;
        runSelectedInverse(plan, viewOf(l), result.creator());
    }
};

// Where a call's result lives: std::vectors with the standard allocator,
// resized in createResult (their elements zeroed on the caller's thread, as a
// C++ caller's plain vectors would be); the module's ResultVectors, whose
// resize leaves the elements unwritten; or the module's allocator, whose huge
// pages nothing touches before the driver, as a host's new array
// (mxCreateSparse, NumPy, R).
enum class ResultMemory { ZeroedVectors, ResultVectors, HostStyle };

void callOnThreads(const OwnedColumns& l, int threads, ResultMemory memory = ResultMemory::HostStyle) {
    CallOptions options;
    options.threads = threads;
    if (memory == ResultMemory::HostStyle) {
        NewResult result;
        runSelectedInverse(viewOf(l), {}, 0, options, result.creator());
        return;
    }
    if (memory == ResultMemory::ResultVectors) {
        ResultVectors result;
        runSelectedInverse(viewOf(l), {}, 0, options, result.creator());
        return;
    }
    std::vector<std::int64_t> starts, rows;
    std::vector<double> values;
    runSelectedInverse(viewOf(l), {}, 0, options, [&](std::int64_t n, std::int64_t m) {
        starts.resize(static_cast<std::size_t>(n + 1));
        rows.resize(static_cast<std::size_t>(m));
        values.resize(static_cast<std::size_t>(m));
        return ResultColumns{starts, rows, values};
    });
}

// For each thread count T, a run of the kernel on cores first..first+T−1, on a
// workspace of its own that `kernels` keeps.
std::vector<std::function<void()>> kernelRuns(const OwnedColumns& l, int first, const std::vector<int>& counts,
                                              std::vector<std::unique_ptr<KernelOnThreads>>& kernels) {
    std::vector<std::function<void()>> runs;
    for (const int t : counts) {
        KernelOnThreads* kernel = kernels.emplace_back(std::make_unique<KernelOnThreads>(l, t)).get();
        runs.emplace_back([&l, kernel, first, t] {
            pinTo(first, t);
            kernel->run(l);
        });
    }
    return runs;
}

// For each thread count T, a whole call into `memory` on cores first..first+T−1.
std::vector<std::function<void()>> callRuns(const OwnedColumns& l, int first, const std::vector<int>& counts,
                                            ResultMemory memory) {
    std::vector<std::function<void()>> runs;
    for (const int t : counts)
        runs.emplace_back([&l, first, t, memory] {
            pinTo(first, t);
            callOnThreads(l, t, memory);
        });
    return runs;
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

// The matrices of the timings and of the memory rows, by name and ordering.
std::vector<Matrix> timedMatrices(bool quick) {
    if (quick) return {{"grid3d-20^3", [] { return gridLaplacian3d(20, 20, 20); }, Ordering::Amd}};
    return {{"grid2d-600x600", [] { return gridLaplacian2d(600, 600); }, Ordering::Amd},
            {"grid2d-1000x1000", [] { return gridLaplacian2d(1000, 1000); }, Ordering::Amd},
            {"grid3d-40^3", [] { return gridLaplacian3d(40, 40, 40); }, Ordering::Amd},
            {"grid3d-40^3", [] { return gridLaplacian3d(40, 40, 40); }, Ordering::Metis},
            {"grid3d-50^3", [] { return gridLaplacian3d(50, 50, 50); }, Ordering::Metis}};
}

std::vector<Matrix> memoryMatrices(bool quick) {
    if (quick) return timedMatrices(true);
    return {{"grid2d-300x300", [] { return gridLaplacian2d(300, 300); }, Ordering::Amd},
            {"grid2d-600x600", [] { return gridLaplacian2d(600, 600); }, Ordering::Amd},
            {"grid3d-30^3", [] { return gridLaplacian3d(30, 30, 30); }, Ordering::Amd},
            {"grid3d-40^3", [] { return gridLaplacian3d(40, 40, 40); }, Ordering::Amd},
            {"grid3d-40^3", [] { return gridLaplacian3d(40, 40, 40); }, Ordering::Metis}};
}

// The matrices of the two arithmetics side by side: the 3-D grids where the
// dense tiles dominate, and the largest 2-D grid.
std::vector<Matrix> arithmeticMatrices(bool quick) {
    if (quick) return timedMatrices(true);
    std::vector<Matrix> all{{"grid2d-1000x1000", [] { return gridLaplacian2d(1000, 1000); }, Ordering::Amd}};
    for (const int k : {40, 45, 50})
        for (const Ordering ordering : {Ordering::Amd, Ordering::Metis})
            all.push_back({"grid3d-" + std::to_string(k) + "^3", [k] { return gridLaplacian3d(k, k, k); }, ordering});
    return all;
}

const Matrix* findMatrix(const std::string& name, int ordering) {
    static const std::vector<Matrix> all = [] {
        std::vector<Matrix> both = timedMatrices(false);
        for (const Matrix& m : memoryMatrices(false)) both.push_back(m);
        for (const Matrix& m : arithmeticMatrices(false)) both.push_back(m);
        for (const Matrix& m : timedMatrices(true)) both.push_back(m);
        return both;
    }();
    for (const Matrix& m : all)
        if (m.name == name && static_cast<int>(m.ordering) == ordering) return &m;
    return nullptr;
}

// OpenBLAS's threaded library, where Debian installs it.
std::string threadedBlasFolder() {
    for (const char* folder :
         {"/usr/lib/x86_64-linux-gnu/openblas-pthread", "/usr/lib/aarch64-linux-gnu/openblas-pthread"})
        if (std::filesystem::exists(std::string(folder) + "/libblas.so.3")) return folder;
    return {};
}

constexpr int repeats = 3;

// CHOLMOD's supernodal factorization on cores first..first+T−1, in a process
// of its own with T BLAS threads.
double cholmodOnThreads(const char* self, const Matrix& mx, int first, int threads) {
    const std::string blas = threadedBlasFolder();
    const std::string printed =
        bench::runSelf(self, {"--cholmod", mx.name, std::to_string(static_cast<int>(mx.ordering))}, [&] {
            pinTo(first, threads);
            const std::string count = std::to_string(threads);
            setenv("OPENBLAS_NUM_THREADS", count.c_str(), 1);
            setenv("OMP_THREAD_LIMIT", "1", 1);
            setenv("OMP_NUM_THREADS", "1", 1);
            if (!blas.empty()) setenv("LD_LIBRARY_PATH", blas.c_str(), 1);
        });
    return printed.empty() ? -1 : std::atof(printed.c_str());
}

int cholmodChild(const Matrix& mx) {
    const OwnedColumns a = mx.make();
    std::printf("%.6f\n", timeFactorization(a, mx.ordering, true, repeats).factorSeconds);
    return 0;
}

int peakChild(const Matrix& mx, int threads) {
    pinTo(0, std::min(threads, static_cast<int>(std::thread::hardware_concurrency())));
    const OwnedColumns l = choleskyFactor(mx.make(), mx.ordering);
    const long before = bench::resetPeakKb();
    NewResult result;
    CallOptions options;
    options.threads = threads;
    runSelectedInverse(viewOf(l), {}, 0, options, result.creator());
    std::printf("%ld %lld\n", (bench::statusKb("VmHWM:") - before) * 1024, static_cast<long long>(result.rows.size()));
    return 0;
}

double peakBytesPerEntry(const char* self, const Matrix& mx, int threads) {
    long bytes = -1, entries = 0;
    const std::string printed = bench::runSelf(
        self, {"--peak", mx.name, std::to_string(static_cast<int>(mx.ordering)), std::to_string(threads)});
    std::sscanf(printed.c_str(), "%ld %ld", &bytes, &entries);
    return entries > 0 ? static_cast<double>(bytes) / static_cast<double>(entries) : -1;
}

// Per thread count: the kernel, the whole call into std::vectors and into a
// host-style result, each as speedup over its own one-thread time and as a
// ratio against CHOLMOD on the same cores.
void benchMatrix(const char* self, const Matrix& mx, int first, const std::vector<int>& counts) {
    pinTo(first, 1);
    const OwnedColumns a = mx.make();
    const OwnedColumns l = choleskyFactor(a, mx.ordering);
    std::printf("\n== %s, %s: n = %lld, nnz(L) = %lld\n", mx.name.c_str(), orderingName(mx.ordering).c_str(),
                static_cast<long long>(l.n), static_cast<long long>(l.nnz()));
    std::printf("  %7s %9s %8s %8s %8s %8s %9s %9s %8s %8s %8s %14s %14s\n", "threads", "kernel s", "kernel",
                "call std", "call vec", "call host", "CHOLMOD s", "kern/CH", "std/CH", "vec/CH", "host/CH", "call/kern",
                "plan/kern");
    // Every thread count's runs in turn, round after round, so that a slow
    // spell of the machine falls on all counts alike.
    std::vector<std::unique_ptr<KernelOnThreads>> kernels;
    std::vector<std::unique_ptr<PlanOnThreads>> plans;
    std::vector<std::function<void()>> kernelAndPlanRuns = kernelRuns(l, first, counts, kernels);
    std::vector<std::function<void()>> planRuns, newPlanRuns, valuesRuns;
    for (const int t : counts) {
        // A plan takes no more threads than the cores it may run on when it is made.
        pinTo(first, t);
        PlanOnThreads* planRun = plans.emplace_back(std::make_unique<PlanOnThreads>(l, t)).get();
        pinTo(first, 1);
        planRuns.emplace_back([&l, planRun, first, t] {
            pinTo(first, t);
            planRun->intoKept(l);
        });
        newPlanRuns.emplace_back([&l, planRun, first, t] {
            pinTo(first, t);
            planRun->intoNew(l);
        });
        valuesRuns.emplace_back([&l, planRun, first, t] {
            pinTo(first, t);
            planRun->valuesAlone(l);
        });
    }
    // Calls on a plan against the kernel alone: all in turn.
    kernelAndPlanRuns.insert(kernelAndPlanRuns.end(), planRuns.begin(), planRuns.end());
    kernelAndPlanRuns.insert(kernelAndPlanRuns.end(), newPlanRuns.begin(), newPlanRuns.end());
    kernelAndPlanRuns.insert(kernelAndPlanRuns.end(), valuesRuns.begin(), valuesRuns.end());
    const std::vector<double> timed = bestSecondsInTurn(repeats, kernelAndPlanRuns);
    const auto part = [&](std::ptrdiff_t k) {
        return std::vector<double>(timed.begin() + k * std::ssize(counts),
                                   timed.begin() + (k + 1) * std::ssize(counts));
    };
    const std::vector<double> kernel = part(0), planned = part(1), plannedNew = part(2), valuesOnly = part(3);
    kernels.clear();
    plans.clear();
    const std::vector<double> zeroed =
        bestSecondsInTurn(repeats, callRuns(l, first, counts, ResultMemory::ZeroedVectors));
    const std::vector<double> vec = bestSecondsInTurn(repeats, callRuns(l, first, counts, ResultMemory::ResultVectors));
    const std::vector<double> host = bestSecondsInTurn(repeats, callRuns(l, first, counts, ResultMemory::HostStyle));
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const double cholmod = cholmodOnThreads(self, mx, first, counts[i]);
        const double kernelSpeedup = kernel[0] / kernel[i];
        std::printf(
            "  %7d %9.4f %8.2f %8.2f %8.2f %8.2f %9.4f %9.2f %8.2f %8.2f %8.2f %4.2f/%4.2f/%4.2f %4.2f/%4.2f/%4.2f\n",
            counts[i], kernel[i], kernelSpeedup, zeroed[0] / zeroed[i], vec[0] / vec[i], host[0] / host[i], cholmod,
            kernel[i] / cholmod, zeroed[i] / cholmod, vec[i] / cholmod, host[i] / cholmod,
            zeroed[0] / zeroed[i] / kernelSpeedup, vec[0] / vec[i] / kernelSpeedup, host[0] / host[i] / kernelSpeedup,
            planned[i] / kernel[i], plannedNew[i] / kernel[i], valuesOnly[i] / kernel[i]);
    }
}

// The kernel and the whole call into std::vectors resized in createResult, on
// one thread and on 8, in whatever this process's malloc does for new memory:
// run by ./run bench with glibc asked for huge pages (GLIBC_TUNABLES), where
// the zeroing of a new vector on the caller's thread costs a fraction of its
// page faults. CHOLMOD's processes inherit the same setting.
void benchZeroedVectors(const char* self, const Matrix& mx, int first, const std::vector<int>& counts) {
    pinTo(first, 1);
    const OwnedColumns l = choleskyFactor(mx.make(), mx.ordering);
    std::printf("\n== %s, %s\n", mx.name.c_str(), orderingName(mx.ordering).c_str());
    std::printf("  %7s %9s %8s %10s %8s %9s %9s %8s %9s\n", "threads", "kernel s", "kernel", "call std s", "call std",
                "call/kern", "CHOLMOD s", "kern/CH", "std/CH");
    std::vector<std::unique_ptr<KernelOnThreads>> kernels;
    const std::vector<double> kernel = bestSecondsInTurn(repeats, kernelRuns(l, first, counts, kernels));
    kernels.clear();
    const std::vector<double> zeroed =
        bestSecondsInTurn(repeats, callRuns(l, first, counts, ResultMemory::ZeroedVectors));
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const double cholmod = cholmodOnThreads(self, mx, first, counts[i]);
        const double kernelSpeedup = kernel[0] / kernel[i];
        std::printf("  %7d %9.4f %8.2f %10.4f %8.2f %9.2f %9.4f %8.2f %9.2f\n", counts[i], kernel[i], kernelSpeedup,
                    zeroed[i], zeroed[0] / zeroed[i], zeroed[0] / zeroed[i] / kernelSpeedup, cholmod,
                    kernel[i] / cholmod, zeroed[i] / cholmod);
    }
}

// The kernel in each arithmetic on T threads: its rate in terms per second,
// the scaled one's speed over the exact one's, each against CHOLMOD on the
// same cores, and each one's speedup over its own one-thread time.
void benchArithmetic(const char* self, const Matrix& mx, int first, const std::vector<int>& counts) {
    pinTo(first, 1);
    const OwnedColumns l = choleskyFactor(mx.make(), mx.ordering);
    const double terms = selectedInverseCost(viewOf(l), {}, 0, CallOptions{}).terms;
    std::printf("\n== %s, %s: n = %lld, nnz(L) = %lld, %.3g terms\n", mx.name.c_str(),
                orderingName(mx.ordering).c_str(), static_cast<long long>(l.n), static_cast<long long>(l.nnz()), terms);
    std::printf("  %7s %9s %9s %9s %9s %8s %9s %9s %9s %8s %8s\n", "threads", "exact s", "scaled s", "exact G/s",
                "scaled G/s", "sc/ex", "CHOLMOD s", "exact/CH", "scaled/CH", "ex spd", "sc spd");
    std::vector<double> exact, scaled;
    for (const int t : counts) {
        std::vector<std::unique_ptr<KernelOnThreads>> kernels;
        std::vector<std::function<void()>> runs;
        for (const Arithmetic arithmetic : {Arithmetic::Exact, Arithmetic::Scaled}) {
            KernelOnThreads* kernel = kernels.emplace_back(std::make_unique<KernelOnThreads>(l, t, arithmetic)).get();
            runs.emplace_back([&l, kernel, first, t] {
                pinTo(first, t);
                kernel->run(l);
            });
        }
        const std::vector<double> seconds = bestSecondsInTurn(repeats, runs);
        kernels.clear();
        exact.push_back(seconds[0]);
        scaled.push_back(seconds[1]);
        const double cholmod = cholmodOnThreads(self, mx, first, t);
        std::printf("  %7d %9.4f %9.4f %9.2f %9.2f %8.2f %9.4f %9.2f %9.2f %8.2f %8.2f\n", t, exact.back(),
                    scaled.back(), terms / exact.back() * 1e-9, terms / scaled.back() * 1e-9,
                    exact.back() / scaled.back(), cholmod, exact.back() / cholmod, scaled.back() / cholmod,
                    exact.front() / exact.back(), scaled.front() / scaled.back());
    }
}

// What a datum that one thread writes costs a thread on another core to read:
// the round trip of one cache line between two threads pinned to cores a and
// b, in ns, the best of three runs. Cores that share a last-level cache pass
// it several times faster than cores that do not; a virtual machine may report
// one shared cache where its cores have several, and its host may move them.
double lineRoundTripNs(int a, int b, int trips) {
    struct alignas(64) Line {
        std::atomic<int> turn{0};
    } line;
    double best = 1e30;
    for (int run = 0; run < 3; ++run) {
        line.turn.store(0);
        // The first trips are the echo's start, not counted.
        const int warm = trips / 10 + 1;
        std::thread echo([&] {
            pinTo(b, 1);
            for (int i = 0; i < warm + trips; ++i) {
                while (line.turn.load(std::memory_order_acquire) != 2 * i + 1) {
                }
                line.turn.store(2 * i + 2, std::memory_order_release);
            }
        });
        std::thread ask([&] {
            pinTo(a, 1);
            const auto trip = [&](int i) {
                line.turn.store(2 * i + 1, std::memory_order_release);
                while (line.turn.load(std::memory_order_acquire) != 2 * i + 2) {
                }
            };
            for (int i = 0; i < warm; ++i) trip(i);
            const auto start = std::chrono::steady_clock::now();
            for (int i = warm; i < warm + trips; ++i) trip(i);
            const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
            best = std::min(best, took.count() / trips);
        });
        ask.join();
        echo.join();
    }
    return best;
}

// The round trips over every pair of the cores this process may run on, and
// how many pairs of the cores that each thread count below runs on pass a line
// as a shared cache does: faster than halfway between the fastest pair and the
// slowest. Two threads pinned to one core would take turns at every trip, so
// only the cores of the process's affinity are paired.
void benchCoreTrips(int first, const std::vector<int>& counts, bool quick) {
    cpu_set_t mine;
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) return;
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    std::vector<int> allowed;
    for (int c = 0; c < cores && c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &mine)) allowed.push_back(c);
    if (allowed.size() < 2) return;
    const int trips = quick ? 2000 : 20000;
    // Per pair a < b of cores, its trip; 0 where a core is not allowed.
    std::vector<double> trip(static_cast<std::size_t>(cores * cores), 0.0);
    std::vector<double> all;
    for (std::size_t i = 0; i < allowed.size(); ++i)
        for (std::size_t j = i + 1; j < allowed.size(); ++j) {
            const double ns = lineRoundTripNs(allowed[i], allowed[j], trips);
            trip[static_cast<std::size_t>(allowed[i] * cores + allowed[j])] = ns;
            all.push_back(ns);
        }
    std::sort(all.begin(), all.end());
    const double halfway = (all.front() + all.back()) / 2;
    const auto near = [&](int lo, int hi) {
        int count = 0;
        for (int a = lo; a < hi; ++a)
            for (int b = a + 1; b < hi; ++b) {
                const double ns = trip[static_cast<std::size_t>(a * cores + b)];
                count += ns > 0 && ns < halfway;
            }
        return count;
    };
    std::printf(
        "== a cache line's round trip between two threads on two cores, over the %zu pairs of the %zu cores this "
        "process may run on (best of 3 runs of %d trips):\n  fastest %.0f ns, median %.0f ns, slowest %.0f ns; %d "
        "pairs below halfway (%.0f ns), as cores that share a last-level cache pass it\n",
        all.size(), allowed.size(), trips, all.front(), all[all.size() / 2], all.back(), near(0, cores), halfway);
    const auto allAllowed = [&](int lo, int hi) {
        for (int c = lo; c < hi; ++c)
            if (!CPU_ISSET(c, &mine)) return false;
        return true;
    };
    for (const int t : counts)
        if (t > 1 && first + t <= cores && allAllowed(first, first + t))
            std::printf("  the %d threads below, on cores %d..%d: %d of their %d pairs below halfway\n", t, first,
                        first + t - 1, near(first, first + t), t * (t - 1) / 2);
    std::printf("\n");
}

void benchMemory(const char* self, const std::vector<Matrix>& matrices, const std::vector<int>& counts) {
    std::printf("\n== peak memory growth of a whole call, bytes per result entry (the result included)\n");
    std::printf("  %-28s", "matrix");
    for (const int t : counts) std::printf(" %8d", t);
    std::printf("   (last / one thread)\n");
    for (const Matrix& mx : matrices) {
        std::vector<double> perEntry;
        for (const int t : counts) perEntry.push_back(peakBytesPerEntry(self, mx, t));
        std::printf("  %-28s", (mx.name + ", " + orderingName(mx.ordering)).c_str());
        for (const double b : perEntry) std::printf(" %8.1f", b);
        std::printf("   %.2f\n", perEntry.back() / perEntry.front());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--cholmod") == 0) {
        const Matrix* mx = findMatrix(argv[2], std::atoi(argv[3]));
        return mx ? cholmodChild(*mx) : 1;
    }
    if (argc == 5 && std::strcmp(argv[1], "--peak") == 0) {
        const Matrix* mx = findMatrix(argv[2], std::atoi(argv[3]));
        return mx ? peakChild(*mx, std::atoi(argv[4])) : 1;
    }
    bool quick = false, forestsAlone = false, arithmeticAlone = false, zeroedAlone = false;
    int first = 1;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[k], "--forests") == 0)
            forestsAlone = true;
        else if (std::strcmp(argv[k], "--arithmetic") == 0)
            arithmeticAlone = true;
        else if (std::strcmp(argv[k], "--zeroed-vectors") == 0)
            zeroedAlone = true;
        else
            first = std::atoi(argv[k]);
    }
    const int cores = static_cast<int>(std::thread::hardware_concurrency()) - first;
    std::vector<int> counts;
    for (const int t : {1, 2, 4, 8, 14})
        if (t <= cores) counts.push_back(t);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (forestsAlone) {
        benchForests(first, counts, repeats);
        return 0;
    }
    const std::string blas = threadedBlasFolder();
    if (zeroedAlone) {
        const char* tunables = std::getenv("GLIBC_TUNABLES");
        std::printf(
            "\nThe whole call into std::vectors resized in createResult (zeroed on the caller's thread), with\n"
            "  GLIBC_TUNABLES=%s for this process and CHOLMOD's: cores %d.., best of %d; CHOLMOD with %s\n",
            tunables ? tunables : "(unset)", first, repeats,
            blas.empty() ? "the serial BLAS" : "OpenBLAS's threaded library");
        std::vector<int> pair{1};
        if (cores >= 8) pair.push_back(8);
        for (const Matrix& mx : timedMatrices(quick)) benchZeroedVectors(argv[0], mx, first, pair);
        return 0;
    }
    const auto arithmeticSection = [&] {
        std::printf(
            "\nThe two arithmetics side by side: the kernel on L's pattern, cores %d.., best of %d; G/s: 1e9 "
            "terms per second;\n  sc/ex: the scaled kernel's speed over the exact one's; CHOLMOD on the same "
            "cores with %s;\n  spd: speedup over the same arithmetic on one thread\n",
            first, repeats, blas.empty() ? "the serial BLAS" : "OpenBLAS's threaded library");
        for (const Matrix& mx : arithmeticMatrices(quick)) benchArithmetic(argv[0], mx, first, counts);
    };
    if (arithmeticAlone) {
        arithmeticSection();
        return 0;
    }
    benchCoreTrips(first, counts, quick);
    std::printf(
        "kelmoraSel on threads: speedups over one thread, cores %d.., best of %d; CHOLMOD on the same cores "
        "with %s\n",
        first, repeats,
        blas.empty() ? "the serial BLAS (no threaded OpenBLAS installed)" : "OpenBLAS's threaded library");
    std::printf(
        "  call std: the whole call into std::vectors resized in createResult (zeroed on the caller's thread);\n"
        "  call vec: into kelmora::ResultVectors (std::vectors whose resize writes nothing); call host: into\n"
        "  arrays that nothing touched before (the module's allocator, as a host's new array); call/kern: each\n"
        "  call's speedup over the kernel's (std/vec/host); plan/kern: a call on a plan made before over the\n"
        "  kernel alone, into the result of the call before / into a new host-style result / from L's values\n"
        "  alone into the values of the call before\n");
    for (const Matrix& mx : timedMatrices(quick)) benchMatrix(argv[0], mx, first, counts);
    std::vector<int> memoryCounts{1};
    for (const int t : {8})
        if (t <= cores) memoryCounts.push_back(t);
    benchMemory(argv[0], memoryMatrices(quick), memoryCounts);
    arithmeticSection();
    if (!quick) benchForests(first, counts, repeats);
    return 0;
}
