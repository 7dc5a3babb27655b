// Benchmarks of the module's phases against CHOLMOD factorizing the same matrix,
// in the same run. Prints a table per matrix; times are the best of several runs.
//
//   bench_kelmora                 all matrices
//   bench_kelmora --quick         small matrices only (a smoke run)
//   bench_kelmora --export DIR    (with or without --quick) also write each matrix, its factor and the
//                                 C++ times to DIR, for the benchmark of the Octave module
//   bench_kelmora --peak NAME ORDERING STRATEGY PAIRS
//                                 (internal) one driver call in this process, printing its
//                                 peak memory growth in bytes and the result's entry count

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "cholmod_factor.hpp"
#include "driver/call_steps.hpp"
#include "driver/run_selected_inverse.hpp"
#include "inverse/kernel_steps.hpp"
#include "inverse/selected_inverse.hpp"
#include "kernel_call.hpp"
#include "reference_kernel.hpp"

using namespace kelmora;
using namespace kelmora::testing;
using kelmora::bench::bestSeconds;
using kelmora::bench::bestSecondsInTurn;
using kelmora::bench::Matrix;
using kelmora::bench::NewResult;
using kelmora::bench::resetPeakKb;
using kelmora::bench::runSelf;
using kelmora::bench::statusKb;

namespace {

std::vector<Matrix> matrices(bool quick) {
    if (quick)
        return {{"grid2d-60x60", [] { return gridLaplacian2d(60, 60); }, Ordering::Amd},
                {"grid3d-12^3", [] { return gridLaplacian3d(12, 12, 12); }, Ordering::Amd}};
    return {{"grid2d-300x300", [] { return gridLaplacian2d(300, 300); }, Ordering::Amd},
            {"grid2d-600x600", [] { return gridLaplacian2d(600, 600); }, Ordering::Amd},
            {"grid3d-30^3", [] { return gridLaplacian3d(30, 30, 30); }, Ordering::Amd},
            {"grid3d-30^3", [] { return gridLaplacian3d(30, 30, 30); }, Ordering::Metis},
            {"grid3d-40^3", [] { return gridLaplacian3d(40, 40, 40); }, Ordering::Amd},
            {"grid3d-40^3", [] { return gridLaplacian3d(40, 40, 40); }, Ordering::Metis}};
}

// Multiply-subtract terms of the recursion on P: |S(i)| for every position of column i.
double countTerms(const OwnedColumns& l, std::span<const std::int64_t> closedStarts) {
    double terms = 0;
    for (std::int64_t i = 0; i < l.n; ++i)
        terms += static_cast<double>(closedStarts[i + 1] - closedStarts[i]) * static_cast<double>(l.colCount(i) - 1);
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

// One whole driver call into a new result; returns the result's entry count.
std::int64_t driverCall(const OwnedColumns& l, const std::vector<double>& pairs, std::optional<double> strategy) {
    NewResult result;
    runSelectedInverse(viewOf(l), pairs, static_cast<std::int64_t>(pairs.size() / 2), CallOptions{strategy},
                       result.creator());
    return static_cast<std::int64_t>(result.rows.size());
}

// The whole call on a plan made before: the numeric work alone, into a new
// result as the driver's own call makes it.
void planCall(SelectedInversePlan& plan, const OwnedColumns& l) {
    NewResult result;
    runSelectedInverse(plan, viewOf(l), result.creator());
}

// L with every value below the diagonal scaled: another factor of its pattern,
// as the next matrix of a loop gives.
OwnedColumns scaledBelow(const OwnedColumns& l, double by) {
    OwnedColumns other = l;
    for (std::int64_t c = 0; c < l.n; ++c)
        for (std::int64_t p = l.colStarts[c] + 1; p < l.colStarts[c + 1]; ++p) other.values[p] *= by;
    return other;
}

// Runs this program again for one call and reads its peak memory growth in
// bytes per result entry.
double peakBytesPerEntry(const char* self, const Matrix& mx, const char* strategy, int pairs) {
    long bytes = -1, entries = 0;
    const std::string printed = runSelf(
        self, {"--peak", mx.name, std::to_string(static_cast<int>(mx.ordering)), strategy, std::to_string(pairs)});
    std::sscanf(printed.c_str(), "%ld %ld", &bytes, &entries);
    return entries > 0 ? static_cast<double>(bytes) / static_cast<double>(entries) : -1;
}

int peakChild(const std::string& name, int ordering, const std::string& strategy, int pairCount) {
    for (const Matrix& m : matrices(false))
        if (m.name == name && static_cast<int>(m.ordering) == ordering) {
            const OwnedColumns l = choleskyFactor(m.make(), m.ordering);
            const std::vector<double> pairs = randomPairs(l.n, pairCount, 5);
            const long before = resetPeakKb();
            const std::int64_t entries =
                driverCall(l, pairs, strategy == "bitmap" ? std::optional<double>{} : std::optional<double>{0.0});
            std::printf("%ld %lld\n", (statusKb("VmHWM:") - before) * 1024, static_cast<long long>(entries));
            return 0;
        }
    return 1;
}

template <class T>
void writeArray(std::ofstream& out, const std::vector<T>& v) {
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
}

// A matrix in compressed columns as raw arrays: n, nnz, column starts, rows, values.
void writeColumns(const std::string& file, const OwnedColumns& a) {
    std::ofstream out(file, std::ios::binary);
    const std::vector<std::int64_t> header{a.n, a.nnz()};
    writeArray(out, header);
    writeArray(out, a.colStarts);
    writeArray(out, a.rowIndices);
    writeArray(out, a.values);
}

// The factor, the matrix (lower triangle) with the ordering, and the C++ times,
// for bench_octave.m to time the module and Octave's chol on the same matrix.
struct ExportedTimes {
    double kernel = 0, call = 0, analysis = 0, supernodal = 0, peakPerEntry = -1, fresh = 0;
};

void exportMatrix(const std::string& dir, const Matrix& mx, const OwnedColumns& a, const OwnedColumns& l,
                  const std::vector<std::int64_t>& permutation, const ExportedTimes& t) {
    const std::string base = dir + "/" + mx.name + "-" + orderingName(mx.ordering);
    writeColumns(base + ".factor", l);
    writeColumns(base + ".matrix", a);
    std::ofstream perm(base + ".perm", std::ios::binary);
    writeArray(perm, permutation);
    // kernel, whole call (column lists), CHOLMOD supernodal analysis and
    // numeric factorization, peak bytes per result entry of a whole call,
    // CHOLMOD's analysis and factorization from nothing.
    std::ofstream(base + ".times") << t.kernel << " " << t.call << " " << t.analysis << " " << t.supernodal << " "
                                   << t.peakPerEntry << " " << t.fresh << "\n";
}

// The kernel on a pattern held as a result's arrays, as the driver runs it.
struct KernelRun {
    std::vector<std::int64_t> starts, rows;
    std::vector<double> z;
    KernelPlan plan;
    KernelWorkspace workspace;
    const OwnedColumns& l;

    KernelRun(const OwnedColumns& factor, std::vector<std::int64_t> colStarts, std::vector<std::int64_t> rowIndices)
        : starts(std::move(colStarts)), rows(std::move(rowIndices)), z(rows.size()), l(factor) {
        plan = planKernel(viewOf(l), CompressedColumns{l.n, starts, rows, {}}, systemMemory());
        workspace = makeKernelWorkspace(plan, systemMemory());
    }
    void run() { computeSelectedInverse(plan, viewOf(l), ResultColumns{starts, rows, z}, workspace); }

    // The columns that the kernel takes one by one, again, over the values that
    // run() left (the path's speed does not depend on them); returns their terms.
    double runSingleColumns() {
        const CompressedColumns factor = viewOf(l);
        const ResultColumns inverse{starts, rows, z};
        double terms = 0;
        for (auto e = static_cast<std::int32_t>(l.n) - 1; e >= 0; --e) {
            if (plan.blockFirst[e] >= 0) {
                e = plan.blockFirst[e];
                continue;
            }
            kernel::invertColumn(factor, inverse, workspace.areas[0], e);
            terms += static_cast<double>(starts[e + 1] - starts[e]) * static_cast<double>(l.colCount(e) - 1);
        }
        return terms;
    }
};

void row(const char* what, double seconds, double against) {
    std::printf("  %-52s %10.4f %10.3f\n", what, seconds, seconds / against);
}

// Rounds of the runs that a ratio compares, taken in turn: more than the
// single timings get, since this machine's speed drifts by tens of percent
// within minutes and each side's best needs a quiet round (as many as the
// thread counts get).
constexpr int roundsInTurn = 5;

// Requested pairs: the closure's time against the kernel on the pattern it
// closes, the kernel's time per term against the same without pairs, and the
// whole call against the call without pairs. Each with pairs is timed in turn
// with its match without them, so that the ratio holds while the machine's
// speed drifts.
void benchRequests(const OwnedColumns& l, KernelRun& withoutPairs, int pairCount, int reps) {
    const std::vector<double> pairs = randomPairs(l.n, pairCount, 5);
    const std::vector<Position> requested = convertRequestedPairs(pairs, pairCount, l.n, 1);
    SparsePattern closed;
    const double bitmap =
        bestSeconds(reps, [&] { closed = closeWantedPattern(viewOf(l), requested, 1.0, systemMemory()); });
    const double lists =
        bestSeconds(reps, [&] { closed = closeWantedPattern(viewOf(l), requested, 0.0, systemMemory()); });
    KernelRun kernel(l, {closed.colStarts.begin(), closed.colStarts.end()}, {closed.rows.begin(), closed.rows.end()});
    const double terms = countTerms(l, kernel.starts);
    const std::vector<double> kernels =
        bestSecondsInTurn(roundsInTurn, {[&] { kernel.run(); }, [&] { withoutPairs.run(); }});
    const double closedKernel = kernels[0];
    double singleTerms = 0;
    const double single = bestSeconds(reps, [&] { singleTerms = kernel.runSingleColumns(); });
    const std::vector<double> calls =
        bestSecondsInTurn(roundsInTurn, {[&] { driverCall(l, pairs, 0.0); }, [&] { driverCall(l, {}, 0.0); }});
    const double call = calls[0];
    std::printf("  %d random pairs: closed pattern %lld entries (%.2f x nnz(L)), %.3g terms (%.2f x)\n", pairCount,
                static_cast<long long>(closed.numEntries()),
                static_cast<double>(closed.numEntries()) / static_cast<double>(l.nnz()), terms,
                terms / countTerms(l, l.colStarts));
    row("  kernel on that closed pattern (ratios against it)", closedKernel, closedKernel);
    row("  closure, bitmap", bitmap, closedKernel);
    row("  closure, column lists", lists, closedKernel);
    const double perTerm = 1e9 * closedKernel / terms, without = 1e9 * kernels[1] / countTerms(l, l.colStarts);
    std::printf(
        "    kernel: %.3f ns per term, against %.3f without pairs (%.2f x); whole call %.3f s, %.2f x the call "
        "without\n",
        perTerm, without, perTerm / without, call, call / calls[1]);
    if (singleTerms > 0)
        std::printf("    columns on their own: %.3g terms (%.1f %% of the terms), %.3f ns per term\n", singleTerms,
                    100 * singleTerms / terms, 1e9 * single / singleTerms);
    else
        std::printf("    columns on their own: none\n");
}

// A loop over factors of one pattern: the calls on one plan against whole
// calls, and against the kernel alone on the same factors, in turn.
void benchPlanReuse(const OwnedColumns& l, KernelRun& kernel, const std::vector<double>& pairs) {
    const OwnedColumns other = scaledBelow(l, 0.5);
    CallOptions options;
    options.strategy = 0.0;
    SelectedInversePlan plan =
        planSelectedInverse(viewOf(l), pairs, static_cast<std::int64_t>(pairs.size() / 2), options);
    // A loop may also hand the plan the result of the call before.
    NewResult kept;
    runSelectedInverse(plan, viewOf(l), kept.creator());
    const CreateResult intoKept = [&](std::int64_t, std::int64_t) {
        return ResultColumns{kept.starts, kept.rows, kept.values};
    };
    // Or, with its pattern written once, take L's values alone.
    std::vector<double> values(static_cast<std::size_t>(plan.cost().entries));
    const std::vector<double> times = bestSecondsInTurn(
        roundsInTurn, {[&] { planCall(plan, l), planCall(plan, other); }, [&] { kernel.run(), kernel.run(); },
                       [&] { driverCall(l, pairs, 0.0), driverCall(other, pairs, 0.0); },
                       [&] {
                           runSelectedInverse(plan, viewOf(l), intoKept);
                           runSelectedInverse(plan, viewOf(other), intoKept);
                       },
                       [&] {
                           runSelectedInverse(plan, l.values, values);
                           runSelectedInverse(plan, other.values, values);
                       }});
    std::printf(
        "    on a plan, %zu pairs: a call %.4f s, %.3f x the kernel alone, %.3f x a whole call (a loop of "
        "50 factors takes %.2f s against %.2f s); into the result of the call before %.3f x the kernel alone, "
        "from L's values alone %.3f x\n",
        pairs.size() / 2, times[0] / 2, times[0] / times[1], times[0] / times[2], 25 * times[0], 25 * times[2],
        times[3] / times[1], times[4] / times[1]);
}

void benchMatrix(const char* self, const Matrix& mx, bool quick, const std::string& exportDir) {
    const int reps = 3;
    // The kernel's rate and its peer's are the figures this table is read
    // for, on a machine whose speed drifts: more runs of both.
    const int kernelReps = 5;
    const OwnedColumns a = mx.make();
    std::vector<std::int64_t> permutation;
    const OwnedColumns l = choleskyFactor(a, mx.ordering, nullptr, &permutation);
    const FactorTimes simplicial = timeFactorization(a, mx.ordering, false, 1);
    const FactorTimes supernodal = timeFactorization(a, mx.ordering, true, kernelReps);

    KernelRun own(l, l.colStarts, l.rowIndices);
    const double kernelSeconds = bestSeconds(kernelReps, [&] { own.run(); });
    const double terms = countTerms(l, l.colStarts);

    std::printf("\n== %s, %s ordering: n = %lld, nnz(L) = %lld, terms = %.3g (CHOLMOD flop count %.3g)\n",
                mx.name.c_str(), orderingName(mx.ordering).c_str(), static_cast<long long>(l.n),
                static_cast<long long>(l.nnz()), terms, simplicial.flops);
    std::printf("  %-52s %10s %10s\n", "phase", "seconds", "ratio");
    std::printf("  ratios against the kernel unless said otherwise\n");
    row("CHOLMOD simplicial numeric factorization", simplicial.factorSeconds, kernelSeconds);
    row("CHOLMOD supernodal numeric factorization", supernodal.factorSeconds, kernelSeconds);
    row("CHOLMOD analysis and supernodal factorization, anew", supernodal.freshSeconds, kernelSeconds);
    row("kernel (computeSelectedInverse)", kernelSeconds, kernelSeconds);
    if (quick) {
        OwnedColumns z = l;
        row("entry-by-entry recursion (the tests' oracle)",
            bestSeconds(reps, [&] { computeSelectedInverseByEntry(l, z); }), kernelSeconds);
    }
    std::printf("  kernel / simplicial factorization: %.3f; kernel / supernodal: %.3f; %.3g terms/s\n",
                kernelSeconds / simplicial.factorSeconds, kernelSeconds / supernodal.factorSeconds,
                terms / kernelSeconds);

    const double wholeBitmap = bestSeconds(reps, [&] { driverCall(l, {}, std::nullopt); });
    const double wholeLists = bestSeconds(reps, [&] { driverCall(l, {}, 0.0); });
    row("whole driver call, bitmap, no pairs", wholeBitmap, kernelSeconds);
    row("whole driver call, column lists, no pairs", wholeLists, kernelSeconds);
    row("  the check that L's pattern is closed", bestSeconds(reps, [&] { (void)isPatternClosed(viewOf(l)); }),
        kernelSeconds);

    benchPlanReuse(l, own, {});
    benchRequests(l, own, 50, reps);
    benchRequests(l, own, 1000, reps);

    double peakLists = -1;
    if (!quick) {
        const double peakBitmap = peakBytesPerEntry(self, mx, "bitmap", 0);
        peakLists = peakBytesPerEntry(self, mx, "lists", 0);
        const double pairsBitmap = peakBytesPerEntry(self, mx, "bitmap", 1000);
        const double pairsLists = peakBytesPerEntry(self, mx, "lists", 1000);
        std::printf("  peak memory growth of a whole call, bytes per result entry (the result included):\n");
        std::printf("    no pairs: bitmap %.1f, column lists %.1f; 1000 random pairs: bitmap %.1f, column lists %.1f\n",
                    peakBitmap, peakLists, pairsBitmap, pairsLists);
    }
    if (!exportDir.empty())
        exportMatrix(exportDir, mx, a, l, permutation,
                     {kernelSeconds, wholeLists, supernodal.analyzeSeconds, supernodal.factorSeconds, peakLists,
                      supernodal.freshSeconds});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "--peak") == 0)
        return peakChild(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]));
    bool quick = false;
    std::string exportDir;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--quick") == 0) quick = true;
        if (std::strcmp(argv[k], "--export") == 0 && k + 1 < argc) exportDir = argv[++k];
    }
    std::printf("kelmoraSel benchmarks, one thread; best of repeated runs\n");
    const auto targetName = [](VectorTarget target) {
        return target == VectorTarget::Avx512 ? "AVX-512" : target == VectorTarget::Avx ? "AVX" : "the baseline";
    };
    std::printf("dense tiles: exact arithmetic on %s, scaled on %s\n",
                targetName(kernel::tilesTarget(detectVectorTarget(), Arithmetic::Exact)),
                targetName(kernel::tilesTarget(detectVectorTarget(), Arithmetic::Scaled)));
    for (const Matrix& m : matrices(quick)) benchMatrix(argv[0], m, quick, exportDir);
    return 0;
}
