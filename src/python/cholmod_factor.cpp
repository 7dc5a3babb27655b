#include "python/cholmod_factor.hpp"

#include <cholmod.h>

#include <new>

namespace kelmorapy {
namespace {

// One CHOLMOD workspace with the sparse factor it made, released together.
struct Session {
    cholmod_common common;
    cholmod_sparse* factor = nullptr;

    Session() {
        cholmod_l_start(&common);
        common.print = 0;
        common.final_ll = 1;
        common.nmethods = 1;
    }
    ~Session() {
        if (factor) cholmod_l_free_sparse(&factor, &common);
        cholmod_l_finish(&common);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void order(const std::string& ordering, bool given) {
        if (given) {
            common.method[0].ordering = CHOLMOD_GIVEN;
        } else if (ordering == "natural") {
            common.method[0].ordering = CHOLMOD_NATURAL;
            common.postorder = 0;
        } else {
            common.method[0].ordering = ordering == "metis" ? CHOLMOD_METIS : CHOLMOD_AMD;
        }
    }
    void check(const char* what) const {
        if (common.status == CHOLMOD_OUT_OF_MEMORY) throw std::bad_alloc();
        if (common.status < CHOLMOD_OK) throw std::runtime_error(std::string("CHOLMOD could not ") + what);
    }
};

// A read-only CHOLMOD view of a symmetric matrix whose lower triangle is given.
cholmod_sparse lowerView(std::int64_t n, std::span<const std::int64_t> colStarts, std::span<const std::int64_t> rows,
                         const double* values) {
    cholmod_sparse s{};
    s.nrow = s.ncol = static_cast<size_t>(n);
    s.nzmax = static_cast<size_t>(colStarts[static_cast<std::size_t>(n)]);
    s.p = const_cast<std::int64_t*>(colStarts.data());
    s.i = const_cast<std::int64_t*>(rows.data());
    s.x = const_cast<double*>(values);
    s.stype = -1;
    s.itype = CHOLMOD_LONG;
    s.xtype = values ? CHOLMOD_REAL : CHOLMOD_PATTERN;
    s.dtype = CHOLMOD_DOUBLE;
    s.sorted = 0;
    s.packed = 1;
    return s;
}

}  // namespace

Factor choleskyFactor(const kelmora::CompressedColumns& lowerA, const std::string& ordering,
                      std::span<const std::int64_t> given) {
    auto session = std::make_shared<Session>();
    cholmod_common* cm = &session->common;
    session->order(ordering, !given.empty());
    cholmod_sparse a = lowerView(lowerA.n, lowerA.colStarts, lowerA.rowIndices, lowerA.values.data());
    cholmod_factor* f = given.empty() ? cholmod_l_analyze(&a, cm)
                                      : cholmod_l_analyze_p(&a, const_cast<std::int64_t*>(given.data()), nullptr, 0, cm);
    if (!f) {
        session->check("analyze A");
        throw std::runtime_error("CHOLMOD could not analyze A");
    }
    const bool factored = cholmod_l_factorize(&a, f, cm);
    if (cm->status == CHOLMOD_NOT_POSDEF) {
        const auto column = static_cast<long long>(f->minor);
        cholmod_l_free_factor(&f, cm);
        throw NotPositiveDefinite("A is not positive definite: its Cholesky factorization fails at column " +
                                  std::to_string(column) + " of the ordered matrix.");
    }
    if (!factored || cm->status < CHOLMOD_OK) {
        cholmod_l_free_factor(&f, cm);
        session->check("factorize A");
        throw std::runtime_error("CHOLMOD could not factorize A");
    }
    Factor out;
    out.n = lowerA.n;
    const auto* perm = static_cast<const std::int64_t*>(f->Perm);
    out.permutation.assign(perm, perm + lowerA.n);
    session->factor = cholmod_l_factor_to_sparse(f, cm);
    cholmod_l_free_factor(&f, cm);
    if (!session->factor) {
        session->check("convert the factor");
        throw std::runtime_error("CHOLMOD could not convert the factor");
    }
    if (!session->factor->sorted && !cholmod_l_sort(session->factor, cm)) session->check("sort the factor");
    const auto count = static_cast<std::size_t>(lowerA.n);
    const auto* p = static_cast<std::int64_t*>(session->factor->p);
    const auto nnz = static_cast<std::size_t>(p[count]);
    out.colStarts = {static_cast<std::int64_t*>(session->factor->p), count + 1};
    out.rows = {static_cast<std::int64_t*>(session->factor->i), nnz};
    out.values = {static_cast<double*>(session->factor->x), nnz};
    out.owner = session;
    return out;
}

std::vector<std::int64_t> fillReducingOrdering(std::int64_t n, std::span<const std::int64_t> colStarts,
                                               std::span<const std::int64_t> rows, const std::string& ordering) {
    Session session;
    session.order(ordering, false);
    cholmod_sparse a = lowerView(n, colStarts, rows, nullptr);
    cholmod_factor* f = cholmod_l_analyze(&a, &session.common);
    if (!f) {
        session.check("order the pattern");
        throw std::runtime_error("CHOLMOD could not order the pattern");
    }
    const auto* perm = static_cast<const std::int64_t*>(f->Perm);
    std::vector<std::int64_t> p(perm, perm + n);
    cholmod_l_free_factor(&f, &session.common);
    return p;
}

}  // namespace kelmorapy
