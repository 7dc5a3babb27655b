// Writes the golden cases into a folder: fixed factors made by CHOLMOD, requested
// pairs, and the result the driver gives for them on this machine. Run once when
// a case is added; the test then holds every later build to those bits.
//
//   write_golden_data DIR

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "cholmod_factor.hpp"
#include "driver_call.hpp"
#include "golden_case.hpp"

using namespace kelmora::testing;

namespace {

// k random pairs anywhere in the matrix, then the far corner (n, 1).
std::vector<double> pairsFor(std::int64_t n, int k, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<double> rows, cols;
    for (int i = 0; i < k; ++i) {
        rows.push_back(1 + static_cast<double>(rng() % n));
        cols.push_back(1 + static_cast<double>(rng() % n));
    }
    if (k > 0) rows.push_back(static_cast<double>(n)), cols.push_back(1);
    rows.insert(rows.end(), cols.begin(), cols.end());
    return rows;
}

// Zero diagonals in three columns, so that infinities and NaN run through the
// dense and the single-column paths.
OwnedColumns withZeroDiagonals(OwnedColumns l) {
    for (const std::int64_t c : {l.n / 2, l.n / 3, l.n - 3}) l.values[l.colStarts[c]] = c == l.n - 3 ? -0.0 : 0.0;
    return l;
}

struct Case {
    const char* name;
    const char* what;
    OwnedColumns factor;
    int pairCount;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_golden_data DIR\n");
        return 2;
    }
    const std::vector<Case> cases{
        {"grid2d_amd", "5-point Laplacian on a 16x14 grid, AMD", choleskyFactor(gridLaplacian2d(16, 14)), 0},
        {"grid2d_natural_pairs", "5-point Laplacian on a 10x20 grid, natural order, 50 random pairs and the far corner",
         choleskyFactor(gridLaplacian2d(10, 20), Ordering::Natural), 50},
        {"grid3d_metis", "7-point Laplacian on a 7x7x7 grid, METIS",
         choleskyFactor(gridLaplacian3d(7, 7, 7), Ordering::Metis), 0},
        {"grid3d_amd_pairs", "7-point Laplacian on a 6x6x6 grid, AMD, 30 random pairs and the far corner",
         choleskyFactor(gridLaplacian3d(6, 6, 6)), 30},
        {"random_pairs", "random sparse SPD matrix of order 300, AMD, 10 random pairs and the far corner",
         choleskyFactor(randomSpd(300, 3, 41)), 10},
        {"mixed_supernodes", "random sparse part coupled to two dense blocks, order 300, AMD",
         choleskyFactor(mixedSupernodeMatrix()), 0},
        {"zero_diagonals", "12x12 grid, AMD, three zero diagonals (one of them -0), 3 random pairs and the far corner",
         withZeroDiagonals(choleskyFactor(gridLaplacian2d(12, 12))), 3},
    };
    unsigned seed = 1;
    for (const Case& c : cases) {
        GoldenCase golden{c.factor, pairsFor(c.factor.n, c.pairCount, seed++), {}};
        golden.result = callDriver(golden.factor, golden.pairs).z;
        writeGoldenCase(std::string(argv[1]) + "/" + c.name + ".txt", golden, c.what);
        std::printf("%s: n = %lld, nnz(L) = %lld, result %lld entries\n", c.name,
                    static_cast<long long>(c.factor.n), static_cast<long long>(c.factor.nnz()),
                    static_cast<long long>(golden.result.nnz()));
    }
}
