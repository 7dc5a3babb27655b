#pragma once
// Real Cholesky factors for tests and benchmarks, made by CHOLMOD: a fill-reducing
// ordering and a simplicial L·Lᵀ factorization, returned in compressed-column form
// with the diagonal first and rows ascending in every column.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "owned_columns.hpp"

namespace kelmora::testing {

enum class Ordering { Natural, Amd, Metis };

// 5-point Laplacian on an nx×ny grid and 7-point Laplacian on an nx×ny×nz grid,
// with Dirichlet boundaries (so both are positive definite); lower triangles.
OwnedColumns gridLaplacian2d(int nx, int ny);
OwnedColumns gridLaplacian3d(int nx, int ny, int nz);
// A random sparse symmetric matrix with about `perColumn` off-diagonal entries per
// column, made positive definite by diagonal dominance; lower triangle.
OwnedColumns randomSpd(int n, int perColumn, unsigned seed);
// A 300×300 matrix whose factor has many small supernodes and a few large ones:
// a sparse random part coupled to two dense blocks; lower triangle.
OwnedColumns mixedSupernodeMatrix();
// The precision of a Matérn field on a k×k grid, as the SPDE approach builds
// it: (κ²·I + G)² with G the 5-point Laplacian (Dirichlet boundary); small κ²
// makes it ill-conditioned. Lower triangle.
OwnedColumns maternPrecision2d(int k, double kappaSquared);
// XᵀX for a random sparse least-squares design X of 2n rows and n columns,
// perRow standard normal entries in each row (row r < n holds column r, so
// that X has full rank). Lower triangle.
OwnedColumns leastSquaresNormalMatrix(int n, int perRow, unsigned seed);

struct FactorTimes {
    double analyzeSeconds = 0;
    double factorSeconds = 0;  // numeric factorization only, into the analysis's factor
    double flops = 0;          // CHOLMOD's flop count of the factorization
    // Analysis and factorization from nothing, as a caller who factors A once
    // pays them (the factor's memory is new each time).
    double freshSeconds = 0;
};

// A matrix of a test table: its name in the test's output, the matrix (lower
// triangle) and the ordering to factor it with.
struct NamedMatrix {
    const char* name;
    OwnedColumns a;
    Ordering ordering = Ordering::Amd;
};
inline void PrintTo(const NamedMatrix& m, std::ostream* os) { *os << m.name; }

// The lower Cholesky factor of the permuted matrix.
// `permutation`, when given, receives the ordering p (0-based): L·Lᵀ = A(p, p).
OwnedColumns choleskyFactor(const OwnedColumns& lowerA, Ordering ordering = Ordering::Amd, FactorTimes* times = nullptr,
                            std::vector<std::int64_t>* permutation = nullptr);
// Analysis time and numeric factorization time (the median of `repeats` runs) of
// the same matrix, simplicial or supernodal, with the ordering given; and the
// best of `repeats` analyses each followed by its factorization.
FactorTimes timeFactorization(const OwnedColumns& lowerA, Ordering ordering, bool supernodal, int repeats);

std::string orderingName(Ordering ordering);

}  // namespace kelmora::testing
