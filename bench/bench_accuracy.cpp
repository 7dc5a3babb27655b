// The rounding errors of the two arithmetics side by side: the kernel's Z on
// L's own pattern, in each arithmetic, against the same recursion on the same
// L carried out in long double (64-bit significands on x86-64, against
// double's 53), so that the errors measured are the kernel's own, not the
// factor's. Grid Laplacians, Matérn (SPDE) precisions, ill-conditioned, and a
// least-squares normal matrix.
//
//   bench_accuracy [--quick]

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "cholmod_factor.hpp"
#include "kernel_call.hpp"
#include "reference_kernel.hpp"

using namespace kelmora;
using namespace kelmora::testing;
using kelmora::bench::Matrix;

namespace {

struct Errors {
    double normwise = 0;        // max |z − ref| / max |ref|
    double medianRelative = 0;  // over the entries with |ref| ≥ 1e-6 · max |ref|
    double maxRelative = 0;
    double diagonal = 0;  // max relative error of the diagonal (the variances)
};

Errors errorsOf(const OwnedColumns& l, const std::vector<double>& z, const std::vector<long double>& ref) {
    long double scale = 0;
    for (const long double v : ref) scale = std::max(scale, std::fabs(v));
    Errors e;
    std::vector<double> relative;
    for (std::int64_t c = 0; c < l.n; ++c)
        for (std::int64_t p = l.colStarts[c]; p < l.colStarts[c + 1]; ++p) {
            const long double error = std::fabs(static_cast<long double>(z[p]) - ref[p]);
            e.normwise = std::max(e.normwise, static_cast<double>(error / scale));
            if (std::fabs(ref[p]) < 1e-6L * scale) continue;
            const auto r = static_cast<double>(error / std::fabs(ref[p]));
            relative.push_back(r);
            if (p == l.colStarts[c]) e.diagonal = std::max(e.diagonal, r);
        }
    std::nth_element(relative.begin(), relative.begin() + static_cast<std::ptrdiff_t>(relative.size() / 2),
                     relative.end());
    e.medianRelative = relative[relative.size() / 2];
    e.maxRelative = *std::max_element(relative.begin(), relative.end());
    return e;
}

std::vector<Matrix> matrices(bool quick) {
    if (quick) return {{"grid2d-40x40", [] { return gridLaplacian2d(40, 40); }, Ordering::Amd}};
    return {{"grid2d-200x200", [] { return gridLaplacian2d(200, 200); }, Ordering::Amd},
            {"grid3d-20^3", [] { return gridLaplacian3d(20, 20, 20); }, Ordering::Amd},
            {"grid3d-20^3", [] { return gridLaplacian3d(20, 20, 20); }, Ordering::Metis},
            {"matern-150^2, kappa^2 = 1e-2", [] { return maternPrecision2d(150, 1e-2); }, Ordering::Amd},
            {"matern-100^2, kappa^2 = 1e-5", [] { return maternPrecision2d(100, 1e-5); }, Ordering::Amd},
            {"normal matrix X'X, n = 3000", [] { return leastSquaresNormalMatrix(3000, 4, 7); }, Ordering::Amd}};
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf(
        "Rounding errors of the kernel on L's pattern against the recursion in long double (u = 2^-53 = %.2e);\n"
        "  relative: over the entries with |Z| >= 1e-6 max|Z|; closer: entries where that arithmetic's error is\n"
        "  the smaller one\n",
        std::ldexp(1.0, -53));
    std::printf("  %-36s %-7s %10s %10s %10s %10s %8s\n", "matrix", "arith", "normwise", "median rel", "max rel",
                "diag max", "closer");
    for (const Matrix& mx : matrices(quick)) {
        const OwnedColumns l = choleskyFactor(mx.make(), mx.ordering);
        const std::vector<long double> ref = selectedInverseInLongDouble(l, l);
        const std::vector<double> exact = kernelOnPattern(l, l, std::nullopt, 1.0, {}, Arithmetic::Exact);
        const std::vector<double> scaled = kernelOnPattern(l, l, std::nullopt, 1.0, {}, Arithmetic::Scaled);
        std::size_t exactCloser = 0, scaledCloser = 0;
        for (std::size_t p = 0; p < ref.size(); ++p) {
            const long double a = std::fabs(exact[p] - ref[p]), b = std::fabs(scaled[p] - ref[p]);
            exactCloser += a < b;
            scaledCloser += b < a;
        }
        const std::string name = mx.name + ", " + orderingName(mx.ordering);
        const auto row = [&](const char* arithmetic, const Errors& e, std::size_t closer) {
            std::printf("  %-36s %-7s %10.2e %10.2e %10.2e %10.2e %7.1f%%\n", name.c_str(), arithmetic, e.normwise,
                        e.medianRelative, e.maxRelative, e.diagonal,
                        100.0 * static_cast<double>(closer) / static_cast<double>(ref.size()));
        };
        row("exact", errorsOf(l, exact, ref), exactCloser);
        row("scaled", errorsOf(l, scaled, ref), scaledCloser);
    }
    return 0;
}
