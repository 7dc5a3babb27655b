// Benchmarks of the module's phases against CHOLMOD factorizing the same matrix,
// in the same run. Prints a table per matrix; times are medians of several runs.
//
//   bench_kelmora                 all matrices
//   bench_kelmora --quick         small matrices only (a smoke run)
//   bench_kelmora --export DIR    (with or without --quick) also write each factor and its kernel time to
//                                 DIR, for the benchmark of the Octave module
//   bench_kelmora --peak NAME S   (internal) one driver call in this process,
//                                 printing its peak memory growth in bytes

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cholmod_factor.hpp"
#include "closure/close_pattern.hpp"
#include "dense_reference.hpp"
#include "driver/pipeline_steps.hpp"
#include "driver/run_selected_inverse.hpp"
#include "inverse/selected_inverse.hpp"
#include "reference_kernel.hpp"

using namespace kelmora;
using namespace kelmora::testing;

namespace {

struct Matrix {
    std::string name;
    std::function<OwnedColumns()> make;
    Ordering ordering;
};

std::vector<Matrix> matrices(bool quick) {
    if (quick)
        return {{"grid2d-60x60", [] { return gridLaplacian2d(60, 60); }, Ordering::Amd},
                {"grid3d-12^3", [] { return gridLaplacian3d(12, 12, 12); }, Ordering::Amd}};
    return {{"grid2d-300x300", [] { return gridLaplacian2d(300, 300); }, Ordering::Amd},
            {"grid3d-40^3", [] { return gridLaplacian3d(40, 40, 40); }, Ordering::Amd},
            {"grid3d-40^3", [] { return gridLaplacian3d(40, 40, 40); }, Ordering::Metis}};
}

template <class F>
double medianSeconds(int repeats, F&& f) {
    std::vector<double> t;
    for (int k = 0; k < repeats; ++k) {
        const auto start = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// Multiply-subtract terms of the recursion on P: |S(i)| for every position of column i.
double countTerms(const SparsePattern& factor, const SparsePattern& inverse) {
    double terms = 0;
    for (std::int32_t i = 0; i < inverse.numCols; ++i)
        terms += static_cast<double>(inverse.colCounts[i]) * (factor.colCounts[i] - 1);
    return terms;
}

std::vector<double> randomPairs(std::int64_t n, int count, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<double> rows(count), cols(count);
    for (int k = 0; k < count; ++k) {
        rows[k] = 1 + static_cast<double>(rng() % n);
        cols[k] = 1 + static_cast<double>(rng() % n);
    }
    rows.insert(rows.end(), cols.begin(), cols.end());
    return rows;
}

// One whole driver call into owned arrays.
void driverCall(const OwnedColumns& l, const std::vector<double>& pairs, std::optional<double> strategy) {
    std::vector<std::int64_t> starts, rows;
    std::vector<double> values;
    runSelectedInverse(CompressedColumns{l.n, l.colStarts, l.rowIndices, l.values}, pairs,
                       static_cast<std::int64_t>(pairs.size() / 2), strategy,
                       [&](std::int64_t n, std::int64_t m) {
                           starts.resize(n + 1);
                           rows.resize(m);
                           values.resize(m);
                           return ResultColumns{starts, rows, values};
                       });
}

long statusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

// Runs this program again for one strategy and reads the peak memory growth of
// its closure alone and of a whole driver call, in bytes.
std::pair<long, long> peakGrowthBytes(const char* self, const std::string& matrix, int ordering,
                                      const char* strategy) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return {-1, -1};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        const std::string ord = std::to_string(ordering);
        execl(self, self, "--peak", matrix.c_str(), ord.c_str(), strategy, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipefd[1]);
    char buffer[128] = {};
    const ssize_t got = read(pipefd[0], buffer, sizeof buffer - 1);
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    long closure = -1, call = -1;
    if (got > 0) std::sscanf(buffer, "%ld %ld", &closure, &call);
    return {closure, call};
}

long resetPeakKb() {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak becomes the current size
    return statusKb("VmRSS:");
}

int peakChild(const std::string& name, int ordering, const std::string& strategy) {
    for (const Matrix& m : matrices(false))
        if (m.name == name && static_cast<int>(m.ordering) == ordering) {
            const OwnedColumns l = choleskyFactor(m.make(), m.ordering);
            const bool bitmap = strategy == "bitmap";
            long closure = 0;
            {
                const CompressedColumns view{l.n, l.colStarts, l.rowIndices, l.values};
                const std::vector<std::int64_t> linear = listFactorEntries(view);
                std::vector<double> values = l.values;
                const SparsePattern factor = buildSparsePattern(linear, values, static_cast<std::int32_t>(l.n));
                std::vector<std::int64_t> closed;
                const long before = resetPeakKb();
                if (bitmap)
                    closePatternBitmap(factor, {}, closed);
                else
                    closePatternLists(factor, {}, closed);
                closure = statusKb("VmHWM:") - before;
            }
            const long before = resetPeakKb();
            driverCall(l, {}, bitmap ? std::optional<double>{} : std::optional<double>{0.0});
            std::printf("%ld %ld\n", closure * 1024, (statusKb("VmHWM:") - before) * 1024);
            return 0;
        }
    return 1;
}

// The factor as raw arrays (n, nnz, column starts, rows, values) and the kernel
// time beside it, for bench_octave.m to time the module on the same factor.
void exportFactor(const std::string& dir, const Matrix& mx, const OwnedColumns& l, double kernelSeconds) {
    const std::string base = dir + "/" + mx.name + "-" + orderingName(mx.ordering);
    std::ofstream out(base + ".bin", std::ios::binary);
    const std::int64_t header[2] = {l.n, l.nnz()};
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    out.write(reinterpret_cast<const char*>(l.colStarts.data()), static_cast<std::streamsize>(l.colStarts.size() * 8));
    out.write(reinterpret_cast<const char*>(l.rowIndices.data()), static_cast<std::streamsize>(l.rowIndices.size() * 8));
    out.write(reinterpret_cast<const char*>(l.values.data()), static_cast<std::streamsize>(l.values.size() * 8));
    std::ofstream(base + ".kernel") << kernelSeconds << "\n";
}

void benchMatrix(const char* self, const Matrix& mx, bool quick, const std::string& exportDir) {
    const int reps = quick ? 3 : 5;
    const OwnedColumns a = mx.make();
    FactorTimes analysis;
    const OwnedColumns l = choleskyFactor(a, mx.ordering, &analysis);
    const FactorTimes simplicial = timeFactorization(a, mx.ordering, false, reps);
    const FactorTimes supernodal = timeFactorization(a, mx.ordering, true, reps);

    const CompressedColumns view{l.n, l.colStarts, l.rowIndices, l.values};
    const auto n = static_cast<std::int32_t>(l.n);
    const std::vector<std::int64_t> factorLinear = listFactorEntries(view);
    std::vector<double> factorValues = l.values;
    std::vector<std::int64_t> closed = factorLinear;  // a Cholesky pattern is closed
    std::vector<double> z(closed.size(), 1.0);

    const double buildSeconds = medianSeconds(reps, [&] {
        const SparsePattern f = buildSparsePattern(factorLinear, factorValues, n);
        const SparsePattern p = buildSparsePattern(closed, z, n);
    });
    const SparsePattern factor = buildSparsePattern(factorLinear, factorValues, n);
    SparsePattern inverse = buildSparsePattern(closed, z, n);
    KernelWorkspace workspace = makeKernelWorkspace(factor, inverse);
    const double kernelSeconds = medianSeconds(reps, [&] { computeSelectedInverse(factor, inverse, workspace); });
    const double byEntrySeconds =
        quick ? medianSeconds(reps, [&] { computeSelectedInverseByEntry(factor, inverse); }) : 0.0;
    const double terms = countTerms(factor, inverse);
    if (!exportDir.empty()) exportFactor(exportDir, mx, l, kernelSeconds);

    std::printf("\n== %s, %s ordering: n = %lld, nnz(L) = %lld, terms = %.3g (CHOLMOD flop count %.3g)\n",
                mx.name.c_str(), orderingName(mx.ordering).c_str(), static_cast<long long>(l.n),
                static_cast<long long>(l.nnz()), terms, simplicial.flops);
    std::printf("  %-44s %10s %10s\n", "phase", "seconds", "ratio");
    auto row = [&](const char* what, double s, double against) {
        std::printf("  %-44s %10.4f %10.3f\n", what, s, s / against);
    };
    std::printf("  ratios against the kernel unless said otherwise\n");
    row("CHOLMOD simplicial numeric factorization", simplicial.factorSeconds, kernelSeconds);
    row("CHOLMOD supernodal numeric factorization", supernodal.factorSeconds, kernelSeconds);
    row("kernel (computeSelectedInverse)", kernelSeconds, kernelSeconds);
    if (quick) row("entry-by-entry recursion (the tests' oracle)", byEntrySeconds, kernelSeconds);
    std::printf("  kernel / simplicial factorization: %.3f; kernel / supernodal: %.3f; %.3g terms/s\n",
                kernelSeconds / simplicial.factorSeconds, kernelSeconds / supernodal.factorSeconds,
                terms / kernelSeconds);
    row("build both pattern indexes", buildSeconds, kernelSeconds);

    const std::vector<double> pairs = randomPairs(l.n, 1000, 5);
    const std::vector<std::int64_t> requested = convertRequestedPairs(pairs, 1000, l.n);
    std::vector<std::int64_t> out;
    row("closure, bitmap, no requests", medianSeconds(reps, [&] { closePatternBitmap(factor, {}, out); }),
        kernelSeconds);
    row("closure, column lists, no requests", medianSeconds(reps, [&] { closePatternLists(factor, {}, out); }),
        kernelSeconds);
    row("closure, bitmap, 1000 requests", medianSeconds(reps, [&] { closePatternBitmap(factor, requested, out); }),
        kernelSeconds);
    const double listsWithRequests = medianSeconds(reps, [&] { closePatternLists(factor, requested, out); });
    row("closure, column lists, 1000 requests", listsWithRequests, kernelSeconds);
    std::printf("  closed pattern with 1000 requests: %zu entries (%.2f x nnz(L))\n", out.size(),
                static_cast<double>(out.size()) / static_cast<double>(l.nnz()));

    // The whole call, phase by phase.
    const double listSeconds = medianSeconds(reps, [&] { (void)listFactorEntries(view); });
    const double wholeBitmap = medianSeconds(reps, [&] { driverCall(l, {}, std::nullopt); });
    const double wholeLists = medianSeconds(reps, [&] { driverCall(l, {}, 0.0); });
    row("whole driver call, bitmap, no requests", wholeBitmap, kernelSeconds);
    row("whole driver call, column lists, no requests", wholeLists, kernelSeconds);
    row("  of which listing the factor", listSeconds, kernelSeconds);
    row("  everything but the kernel (column lists)", wholeLists - kernelSeconds, kernelSeconds);

    if (!quick) {
        const auto [bitmapClosure, bitmapCall] = peakGrowthBytes(self, mx.name, static_cast<int>(mx.ordering), "bitmap");
        const auto [listsClosure, listsCall] = peakGrowthBytes(self, mx.name, static_cast<int>(mx.ordering), "lists");
        const auto bitmapBytes = static_cast<double>(bitmapStrategyBytes(l.n));
        const double rowsBytes = 4.0 * 2 * static_cast<double>(l.nnz());  // closed rows plus the factor's
        std::printf("  peak memory growth, no requests, each strategy in its own process:\n");
        std::printf("    %-22s %12s %12s\n", "strategy", "closure", "whole call");
        std::printf("    %-22s %9.1f MB %9.1f MB   (bitmap allocated: %.1f MB, touched only where fill lands)\n",
                    "bitmap", bitmapClosure / 1e6, bitmapCall / 1e6, bitmapBytes / 1e6);
        std::printf("    %-22s %9.1f MB %9.1f MB   (closure / (4 bytes x (closed + factor rows)) = %.2f)\n",
                    "column lists", listsClosure / 1e6, listsCall / 1e6, static_cast<double>(listsClosure) / rowsBytes);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--peak") == 0) return peakChild(argv[2], std::atoi(argv[3]), argv[4]);
    bool quick = false;
    std::string exportDir;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--quick") == 0) quick = true;
        if (std::strcmp(argv[k], "--export") == 0 && k + 1 < argc) exportDir = argv[++k];
    }
    std::printf("kelmoraSel benchmarks, one thread; medians of repeated runs\n");
    for (const Matrix& m : matrices(quick)) benchMatrix(argv[0], m, quick, exportDir);
    return 0;
}
