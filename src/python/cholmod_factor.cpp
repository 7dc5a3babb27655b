#include "python/cholmod_factor.hpp"

#include <cholmod.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <new>

#include "pattern/host_memory.hpp"

namespace kelmorapy {
namespace {

// One CHOLMOD call at a time in the process, whichever Python threads make
// them: the BLAS that the supernodal factorization calls may not be safe from
// two threads at once (Debian's serial OpenBLAS is not, and gives wrong
// factors or spurious failures then). Held without the GIL, around CHOLMOD
// alone; the selected inversion runs outside it.
std::mutex& cholmodLock() {
    static std::mutex lock;
    return lock;
}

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

// A supernodal factor compacted into compressed columns. The values stay in
// the array CHOLMOD allocated for the factor, taken over from it and released
// through the session that allocated it, so that no second array of values is
// filled; the rows are the module's own, 32-bit while n allows.
struct CompactedFactor {
    std::shared_ptr<Session> session;
    double* values = nullptr;
    std::size_t capacity = 0;
    std::size_t nnz = 0;
    kelmora::OwnedArray<std::int64_t> colStarts;
    kelmora::OwnedArray<std::int32_t> narrowRows;
    kelmora::OwnedArray<std::int64_t> wideRows;

    explicit CompactedFactor(std::shared_ptr<Session> owner) : session(std::move(owner)) {}
    ~CompactedFactor() {
        if (values) cholmod_l_free(capacity, sizeof(double), values, &session->common);
    }
    CompactedFactor(const CompactedFactor&) = delete;
    CompactedFactor& operator=(const CompactedFactor&) = delete;
};

// Column j of supernode k holds the supernode's rows from j on: its diagonal
// first, then the rows below, ascending, with values in the supernode's dense
// column-major block. Supernodes are relaxed, so the block holds exact zeros
// where L has no entry; they are left out (a zero of L adds nothing to any
// finite entry of Z), so that L keeps the pattern of a simplicial factor.
template <class Visit>
void visitSupernodal(const cholmod_factor& f, Visit&& visit) {
    const auto* super = static_cast<const std::int64_t*>(f.super);
    const auto* pi = static_cast<const std::int64_t*>(f.pi);
    const auto* px = static_cast<const std::int64_t*>(f.px);
    const auto* s = static_cast<const std::int64_t*>(f.s);
    const auto* x = static_cast<const double*>(f.x);
    for (std::size_t k = 0; k < f.nsuper; ++k) {
        const std::int64_t height = pi[k + 1] - pi[k];
        for (std::int64_t j = super[k]; j < super[k + 1]; ++j) {
            const std::int64_t offset = j - super[k];
            const double* column = x + px[k] + offset * height;
            for (std::int64_t r = offset; r < height; ++r)
                if (r == offset || column[r] != 0.0) visit(j, s[pi[k] + r], column[r]);
        }
    }
}

// The entries the supernodes store on and below their diagonals: room for the
// factor, which leaves out only the zeros among them.
std::int64_t storedLowerEntries(const cholmod_factor& f) {
    const auto* super = static_cast<const std::int64_t*>(f.super);
    const auto* pi = static_cast<const std::int64_t*>(f.pi);
    std::int64_t count = 0;
    for (std::size_t k = 0; k < f.nsuper; ++k) {
        const std::int64_t height = pi[k + 1] - pi[k];
        const std::int64_t width = super[k + 1] - super[k];
        count += width * height - width * (width - 1) / 2;
    }
    return count;
}

// One pass over the values, in place: an entry never moves up, since the
// entries kept before it are at most those stored before it. The columns come
// in ascending order, so each column's start is known when it is reached.
template <class Row>
std::int64_t compactValues(const cholmod_factor& f, std::span<std::int64_t> colStarts, std::span<Row> rows) {
    auto* x = static_cast<double*>(f.x);
    std::int64_t out = 0;
    visitSupernodal(f, [&](std::int64_t j, std::int64_t row, double value) {
        colStarts[static_cast<std::size_t>(j + 1)] = out + 1;
        rows[static_cast<std::size_t>(out)] = static_cast<Row>(row);
        x[out++] = value;
    });
    return out;
}

// Takes the values over from `f`, which the caller then frees.
std::shared_ptr<CompactedFactor> compactSupernodal(cholmod_factor& f, std::shared_ptr<Session> session) {
    const auto n = static_cast<std::int64_t>(f.n);
    const std::int64_t room = storedLowerEntries(f);
    auto compact = std::make_shared<CompactedFactor>(std::move(session));
    compact->colStarts = kelmora::allocateArray<std::int64_t>(n + 1, std::int64_t{0}, kelmora::systemMemory());
    std::int64_t nnz = 0;
    if (n <= std::numeric_limits<std::int32_t>::max()) {
        compact->narrowRows = kelmora::allocateArray<std::int32_t>(room, kelmora::systemMemory());
        nnz = compactValues<std::int32_t>(f, compact->colStarts, compact->narrowRows);
    } else {
        compact->wideRows = kelmora::allocateArray<std::int64_t>(room, kelmora::systemMemory());
        nnz = compactValues<std::int64_t>(f, compact->colStarts, compact->wideRows);
    }
    compact->values = static_cast<double*>(f.x);
    compact->capacity = f.xsize;
    f.x = nullptr;
    compact->nnz = static_cast<std::size_t>(nnz);
    return compact;
}

}  // namespace

Factor choleskyFactor(std::int64_t n, std::span<const std::int64_t> colStarts, std::span<const std::int64_t> rows,
                      std::span<const double> values, const std::string& ordering,
                      std::span<const std::int64_t> given) {
    const std::lock_guard<std::mutex> oneAtATime(cholmodLock());
    auto session = std::make_shared<Session>();
    cholmod_common* cm = &session->common;
    session->order(ordering, !given.empty());
    cholmod_sparse a = lowerView(n, colStarts, rows, values.data());
    cholmod_factor* f = given.empty()
                            ? cholmod_l_analyze(&a, cm)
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
    out.n = n;
    const auto* perm = static_cast<const std::int64_t*>(f->Perm);
    out.permutation.assign(perm, perm + n);
    if (f->is_super && f->is_ll) {
        std::shared_ptr<CompactedFactor> compact;
        try {
            compact = compactSupernodal(*f, session);
        } catch (...) {
            cholmod_l_free_factor(&f, cm);
            throw;
        }
        cholmod_l_free_factor(&f, cm);
        out.colStarts = compact->colStarts;
        // Only the array of the rows' width was allocated; the other is empty.
        const std::size_t nnz = compact->nnz;
        out.narrowRows = std::span<std::int32_t>(compact->narrowRows).first(std::min(compact->narrowRows.size(), nnz));
        out.rows = std::span<std::int64_t>(compact->wideRows).first(std::min(compact->wideRows.size(), nnz));
        out.values = {compact->values, compact->nnz};
        out.owner = compact;
        return out;
    }
    session->factor = cholmod_l_factor_to_sparse(f, cm);
    cholmod_l_free_factor(&f, cm);
    if (!session->factor) {
        session->check("convert the factor");
        throw std::runtime_error("CHOLMOD could not convert the factor");
    }
    if (!session->factor->sorted && !cholmod_l_sort(session->factor, cm)) session->check("sort the factor");
    const auto count = static_cast<std::size_t>(n);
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
    const std::lock_guard<std::mutex> oneAtATime(cholmodLock());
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
