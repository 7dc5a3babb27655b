/*
 * Makes symmetric positive definite test matrices, stored as lower triangles in compressed
 * columns, and has CHOLMOD factor them, either to return the factor or to time the work. Apart
 * from the mixed matrix, which edits columns directly, the generators collect entries in a map
 * that fromEntries lays out column by column. The factoring functions open a Cholmod session, set
 * the ordering, pass a view of the caller's arrays, then analyze and factorize. What CHOLMOD
 * allocates in a session has to be freed before that session ends.
 */
#include "cholmod_factor.hpp"

#include <cholmod.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace kelmora::testing {
namespace {

// Lower triangle in compressed columns from (row, col) → value, row ≥ col.
OwnedColumns fromEntries(std::int64_t n, const std::map<std::pair<std::int64_t, std::int64_t>, double>& e) {
    OwnedColumns a;
    a.n = n;
    a.colStarts.assign(n + 1, 0);
    // Counts go one slot ahead, so that the running sum turns them into starts. Entries (0,0),
    // (1,0), (1,1) with n = 2 count as {0, 2, 1} and sum to {0, 2, 3}.
    for (const auto& [pos, v] : e) ++a.colStarts[pos.second + 1];
    for (std::int64_t c = 0; c < n; ++c) a.colStarts[c + 1] += a.colStarts[c];
    // std::map orders by (row, col); place by column, rows ascending within it.
    std::vector<std::int64_t> fill(a.colStarts.begin(), a.colStarts.end() - 1);
    a.rowIndices.resize(e.size());
    a.values.resize(e.size());
    std::vector<std::tuple<std::int64_t, std::int64_t, double>> byCol;
    byCol.reserve(e.size());
    for (const auto& [pos, v] : e) byCol.emplace_back(pos.second, pos.first, v);
    // Map keys are unique, so column and row settle the order and the values are not compared.
    std::sort(byCol.begin(), byCol.end());
    for (const auto& [c, r, v] : byCol) {
        const std::int64_t p = fill[c]++;
        a.rowIndices[p] = r;
        a.values[p] = v;
    }
    return a;
}

// One CHOLMOD session, started and finished with the object. Copying is deleted because two copies
// would finish the same common. Being a local, it is also finished when the caller throws.
struct Cholmod {
    cholmod_common common;
    Cholmod() {
        cholmod_l_start(&common);
        // Keeps CHOLMOD from printing, so a failure shows only in returned pointers and in
        // common.status.
        common.print = 0;
    }
    ~Cholmod() { cholmod_l_finish(&common); }
    Cholmod(const Cholmod&) = delete;
    Cholmod& operator=(const Cholmod&) = delete;

    void setOrdering(Ordering ordering, bool supernodal) {
        // With one method CHOLMOD uses method[0] alone instead of trying several orderings and
        // keeping the best.
        common.nmethods = 1;
        common.method[0].ordering = ordering == Ordering::Natural ? CHOLMOD_NATURAL
                                    : ordering == Ordering::Amd   ? CHOLMOD_AMD
                                                                  : CHOLMOD_METIS;
        // Postordering would permute the columns again, so the natural order holds only with it
        // off.
        common.postorder = ordering == Ordering::Natural ? 0 : 1;
        common.supernodal = supernodal ? CHOLMOD_SUPERNODAL : CHOLMOD_SIMPLICIAL;
        // A simplicial factorization otherwise ends as L·D·Lᵀ, whose values are not those of the
        // Cholesky factor.
        common.final_ll = 1;
    }

    // A view of `a` as a CHOLMOD sparse matrix with its lower triangle stored.
    cholmod_sparse view(const OwnedColumns& a) {
        // Copies nothing: the struct points into the arrays of `a`, which must outlive it. The
        // casts are there because CHOLMOD's fields are not const.
        cholmod_sparse s{};
        s.nrow = s.ncol = static_cast<size_t>(a.n);
        s.nzmax = static_cast<size_t>(a.nnz());
        s.p = const_cast<std::int64_t*>(a.colStarts.data());
        s.i = const_cast<std::int64_t*>(a.rowIndices.data());
        s.x = const_cast<double*>(a.values.data());
        // Negative means that only the lower triangle is stored and the matrix is symmetric.
        s.stype = -1;
        s.itype = CHOLMOD_LONG;
        s.xtype = CHOLMOD_REAL;
        s.dtype = CHOLMOD_DOUBLE;
        // Promises ascending rows within a column and no gaps between columns, as fromEntries lays
        // them out.
        s.sorted = 1;
        s.packed = 1;
        return s;
    }
};

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

OwnedColumns gridLaplacian2d(int nx, int ny) { return gridLaplacian3d(nx, ny, 1); }

OwnedColumns gridLaplacian3d(int nx, int ny, int nz) {
    const std::int64_t n = std::int64_t{nx} * ny * nz;
    // The diagonal counts the neighbours of an interior point and stays the same at the border. A
    // corner of a 2D grid has 2 neighbours but still gets 4, and this surplus makes the matrix
    // positive definite.
    const double diagonal = nz == 1 ? 4.0 : 6.0;
    std::map<std::pair<std::int64_t, std::int64_t>, double> e;
    auto id = [&](int x, int y, int z) { return (std::int64_t{z} * ny + y) * nx + x; };
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                const std::int64_t k = id(x, y, z);
                e[{k, k}] = diagonal;
                // Only the neighbours with a higher index are written, so each edge appears once
                // and lands below the diagonal.
                if (x + 1 < nx) e[{id(x + 1, y, z), k}] = -1.0;
                if (y + 1 < ny) e[{id(x, y + 1, z), k}] = -1.0;
                if (z + 1 < nz) e[{id(x, y, z + 1), k}] = -1.0;
            }
    return fromEntries(n, e);
}

OwnedColumns randomSpd(int n, int perColumn, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> row(0, n - 1);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::map<std::pair<std::int64_t, std::int64_t>, double> e;
    std::vector<double> rowSum(n, 0.0);
    for (int c = 0; c < n; ++c)
        for (int k = 0; k < perColumn; ++k) {
            const int r = row(rng);
            // Diagonal hits and repeated positions are dropped, not redrawn, so there can be fewer
            // than n·perColumn entries.
            if (r == c) continue;
            const auto pos = std::make_pair<std::int64_t, std::int64_t>(std::max(r, c), std::min(r, c));
            if (e.count(pos)) continue;
            const double v = value(rng);
            e[pos] = v;
            // The stored entry also stands for its mirror image, so it counts towards both rows.
            rowSum[r] += std::abs(v);
            rowSum[c] += std::abs(v);
        }
    // Exceeds the row's absolute sum by at least 0.5, which gives strict dominance: off-diagonals
    // 0.3 and -0.4 lead to a diagonal between 1.2 and 2.2.
    for (int k = 0; k < n; ++k) e[{k, k}] = rowSum[k] + 0.5 + std::uniform_real_distribution<double>(0, 1)(rng);
    return fromEntries(n, e);
}

namespace {

// The lower triangle of XᵀX for X of n columns given row by row, each row as
// (column, value) pairs.
OwnedColumns lowerGram(std::int64_t n, const std::vector<std::vector<std::pair<std::int64_t, double>>>& rows) {
    // Sums the outer product of each row with itself; a new map entry starts at zero. The row {(0,
    // 2), (1, -1)} adds 4 at (0,0), -2 at (1,0) and 1 at (1,1).
    std::map<std::pair<std::int64_t, std::int64_t>, double> e;
    for (const auto& row : rows)
        for (const auto& [i, xi] : row)
            for (const auto& [j, xj] : row)
                if (i >= j) e[{i, j}] += xi * xj;
    return fromEntries(n, e);
}

}  // namespace

// The rows describe K = κ²·I + G. K is symmetric, so the KᵀK from lowerGram is K².
OwnedColumns maternPrecision2d(int k, double kappaSquared) {
    const std::int64_t n = std::int64_t{k} * k;
    std::vector<std::vector<std::pair<std::int64_t, double>>> rows(static_cast<std::size_t>(n));
    for (int y = 0; y < k; ++y)
        for (int x = 0; x < k; ++x) {
            auto& row = rows[static_cast<std::size_t>(std::int64_t{y} * k + x)];
            row.emplace_back(std::int64_t{y} * k + x, kappaSquared + 4.0);
            if (x > 0) row.emplace_back(std::int64_t{y} * k + x - 1, -1.0);
            if (x + 1 < k) row.emplace_back(std::int64_t{y} * k + x + 1, -1.0);
            if (y > 0) row.emplace_back(std::int64_t{y - 1} * k + x, -1.0);
            if (y + 1 < k) row.emplace_back(std::int64_t{y + 1} * k + x, -1.0);
        }
    return lowerGram(n, rows);
}

OwnedColumns leastSquaresNormalMatrix(int n, int perRow, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> column(0, n - 1);
    std::normal_distribution<double> value(0.0, 1.0);
    std::vector<std::vector<std::pair<std::int64_t, double>>> rows(2 * static_cast<std::size_t>(n));
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::vector<int> taken{r < static_cast<std::size_t>(n) ? static_cast<int>(r) : column(rng)};
        // Draws until the columns are distinct, so perRow must not exceed n.
        while (static_cast<int>(taken.size()) < perRow) {
            const int c = column(rng);
            if (std::find(taken.begin(), taken.end(), c) == taken.end()) taken.push_back(c);
        }
        for (const int c : taken) rows[r].emplace_back(c, value(rng));
    }
    return lowerGram(n, rows);
}

OwnedColumns mixedSupernodeMatrix() {
    OwnedColumns a = randomSpd(300, 2, 17);
    std::vector<std::vector<std::pair<std::int64_t, double>>> cols(a.n);
    for (std::int64_t c = 0; c < a.n; ++c)
        for (std::int64_t p = a.colStarts[c]; p < a.colStarts[c + 1]; ++p)
            cols[c].emplace_back(a.rowIndices[p], a.values[p]);
    for (const auto& [first, size] : {std::pair<int, int>{40, 35}, std::pair<int, int>{200, 60}})
        for (int c = first; c < first + size; ++c) {
            // The diagonal is first in its column. Adding `size` outweighs the block's new
            // entries, at most 0.5·(size - 1) per row: 17 against 35 in the first block.
            cols[c][0].second += size;
            for (int r = c + 1; r < first + size; ++r) cols[c].emplace_back(r, 0.5);
        }
    OwnedColumns out;
    out.n = a.n;
    out.colStarts.push_back(0);
    for (auto& col : cols) {
        std::sort(col.begin(), col.end());
        // Where a random entry and a block entry share a row, the sort puts the smaller value
        // first and that one stays: of -0.3 and 0.5, -0.3.
        col.erase(std::unique(col.begin(), col.end(), [](auto x, auto y) { return x.first == y.first; }), col.end());
        for (const auto& [r, v] : col) out.rowIndices.push_back(r), out.values.push_back(v);
        out.colStarts.push_back(static_cast<std::int64_t>(out.rowIndices.size()));
    }
    return out;
}

OwnedColumns choleskyFactor(const OwnedColumns& lowerA, Ordering ordering, FactorTimes* times,
                            std::vector<std::int64_t>* permutation) {
    Cholmod cm;
    cm.setOrdering(ordering, false);
    cholmod_sparse a = cm.view(lowerA);
    auto start = std::chrono::steady_clock::now();
    cholmod_factor* f = cholmod_l_analyze(&a, &cm.common);
    if (!f) throw std::runtime_error("CHOLMOD analysis failed");
    const double analyze = seconds(start);
    start = std::chrono::steady_clock::now();
    // CHOLMOD can return true for a matrix that is not positive definite and report it only in
    // status, so both are checked.
    if (!cholmod_l_factorize(&a, f, &cm.common) || cm.common.status != CHOLMOD_OK) {
        cholmod_l_free_factor(&f, &cm.common);
        throw std::runtime_error("CHOLMOD factorization failed (matrix not positive definite?)");
    }
    if (times) *times = FactorTimes{analyze, seconds(start), cm.common.fl};
    if (permutation) {
        const auto* perm = static_cast<const std::int64_t*>(f->Perm);
        permutation->assign(perm, perm + lowerA.n);
    }
    // The conversion moves the numeric values out of f, which is left symbolic but must still be
    // freed.
    cholmod_sparse* l = cholmod_l_factor_to_sparse(f, &cm.common);
    cholmod_l_free_factor(&f, &cm.common);
    if (!l) throw std::runtime_error("CHOLMOD could not convert the factor");
    // L has nothing above its diagonal, so ascending rows also put the diagonal first, as
    // denseInverseOfFactor needs.
    cholmod_l_sort(l, &cm.common);

    OwnedColumns out;
    out.n = lowerA.n;
    const auto* p = static_cast<const std::int64_t*>(l->p);
    const auto* i = static_cast<const std::int64_t*>(l->i);
    const auto* x = static_cast<const double*>(l->x);
    out.colStarts.assign(p, p + out.n + 1);
    out.rowIndices.assign(i, i + p[out.n]);
    out.values.assign(x, x + p[out.n]);
    cholmod_l_free_sparse(&l, &cm.common);
    return out;
}

// Times two things: repeated factorizations into one analyzed factor, and rounds that start again
// from the analysis. repeats must be at least 1, as the median is read from the runs.
FactorTimes timeFactorization(const OwnedColumns& lowerA, Ordering ordering, bool supernodal, int repeats) {
    Cholmod cm;
    cm.setOrdering(ordering, supernodal);
    cholmod_sparse a = cm.view(lowerA);
    const auto analysisStart = std::chrono::steady_clock::now();
    cholmod_factor* f = cholmod_l_analyze(&a, &cm.common);
    if (!f) throw std::runtime_error("CHOLMOD analysis failed");
    const double analysis = seconds(analysisStart);
    std::vector<double> runs;
    for (int k = 0; k < repeats; ++k) {
        const auto start = std::chrono::steady_clock::now();
        cholmod_l_factorize(&a, f, &cm.common);
        runs.push_back(seconds(start));
    }
    const double flops = cm.common.fl;
    cholmod_l_free_factor(&f, &cm.common);
    std::sort(runs.begin(), runs.end());
    double fresh = std::numeric_limits<double>::infinity();
    for (int k = 0; k < repeats; ++k) {
        const auto start = std::chrono::steady_clock::now();
        cholmod_factor* g = cholmod_l_analyze(&a, &cm.common);
        if (!g) throw std::runtime_error("CHOLMOD analysis failed");
        cholmod_l_factorize(&a, g, &cm.common);
        // The clock is read before g is freed, so the time covers allocation but not release.
        fresh = std::min(fresh, seconds(start));
        cholmod_l_free_factor(&g, &cm.common);
    }
    // For an even count this is the upper of the two middle runs: runs[2] of 4.
    return FactorTimes{analysis, runs[runs.size() / 2], flops, fresh};
}

std::string orderingName(Ordering ordering) {
    switch (ordering) {
        case Ordering::Natural: return "natural";
        case Ordering::Amd: return "AMD";
        case Ordering::Metis: return "METIS";
    }
    return "?";
}

}  // namespace kelmora::testing
