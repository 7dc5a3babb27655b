#include "python/cholmod_factor.hpp"

#include <cholmod.h>
#include <omp.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <new>

#include "control/host_memory.hpp"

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

// CHOLMOD's supernodal factorization runs some of its loops in OpenMP regions
// of a fixed four threads, whatever OMP_NUM_THREADS says, and OpenMP's idle
// threads spin for a while before they sleep: on a busy machine they take
// cores from everyone's work. Asked for one thread, every OpenMP region that
// CHOLMOD (or an OpenMP BLAS) enters meanwhile runs on the calling thread
// alone, and no team is ever made. The setting is the process's: held only
// for the factorization, under the CHOLMOD lock; other OpenMP code that starts
// a region in that moment runs on its own thread too.
class OpenMpOnOneThread {
  public:
    explicit OpenMpOnOneThread(bool oneThread) : oneThread_(oneThread) {
        if (!oneThread_) return;
        saved_ = omp_get_max_active_levels();
        omp_set_max_active_levels(0);
    }
    ~OpenMpOnOneThread() {
        if (oneThread_) omp_set_max_active_levels(saved_);
    }
    OpenMpOnOneThread(const OpenMpOnOneThread&) = delete;
    OpenMpOnOneThread& operator=(const OpenMpOnOneThread&) = delete;

  private:
    bool oneThread_;
    int saved_ = 1;
};

// One CHOLMOD workspace.
struct Session {
    cholmod_common common;

    Session() {
        cholmod_l_start(&common);
        common.print = 0;
        common.final_ll = 1;
        common.nmethods = 1;
    }
    ~Session() { cholmod_l_finish(&common); }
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

namespace {

// The pattern of the exact Cholesky factor of C = A(p, p), from A's lower
// triangle: C's elimination tree, then each row i of L as the reach of row i
// of C's lower triangle in that tree (the columns k < i with L(i, k) ≠ 0). Rows
// come in ascending order, so each column's rows are appended ascending, after
// its diagonal.
void exactFactorPattern(std::int64_t order, std::span<const std::int64_t> aStarts, std::span<const std::int64_t> aRows,
                        std::span<const std::int64_t> perm, std::vector<std::int64_t>& colStarts,
                        std::vector<std::int32_t>& rows) {
    const auto n = static_cast<std::size_t>(order);
    std::vector<std::int64_t> inverse(n);
    for (std::size_t k = 0; k < n; ++k) inverse[static_cast<std::size_t>(perm[k])] = static_cast<std::int64_t>(k);
    // Row i of C's strict lower triangle: the columns k < i it holds.
    std::vector<std::int64_t> rowStarts(n + 1, 0), rowColumns;
    const auto eachBelow = [&](auto&& visit) {
        for (std::size_t c = 0; c < n; ++c)
            for (auto q = aStarts[c]; q < aStarts[c + 1]; ++q) {
                const std::int64_t a = inverse[static_cast<std::size_t>(aRows[static_cast<std::size_t>(q)])];
                const std::int64_t b = inverse[c];
                if (a != b) visit(std::max(a, b), std::min(a, b));
            }
    };
    eachBelow([&](std::int64_t i, std::int64_t) { ++rowStarts[static_cast<std::size_t>(i) + 1]; });
    for (std::size_t i = 0; i < n; ++i) rowStarts[i + 1] += rowStarts[i];
    rowColumns.resize(static_cast<std::size_t>(rowStarts[n]));
    std::vector<std::int64_t> next(rowStarts.begin(), rowStarts.end() - 1);
    eachBelow([&](std::int64_t i, std::int64_t k) {
        rowColumns[static_cast<std::size_t>(next[static_cast<std::size_t>(i)]++)] = k;
    });

    // The elimination tree, with path-compressed ancestors.
    std::vector<std::int64_t> parent(n, -1), ancestor(n, -1);
    for (std::size_t i = 0; i < n; ++i)
        for (auto q = rowStarts[i]; q < rowStarts[i + 1]; ++q)
            for (std::int64_t k = rowColumns[static_cast<std::size_t>(q)];
                 k != -1 && k < static_cast<std::int64_t>(i);) {
                const std::int64_t up = ancestor[static_cast<std::size_t>(k)];
                ancestor[static_cast<std::size_t>(k)] = static_cast<std::int64_t>(i);
                if (up == -1) parent[static_cast<std::size_t>(k)] = static_cast<std::int64_t>(i);
                k = up;
            }

    // Each row's reach, once to count the columns' entries and once to place them.
    std::vector<std::int64_t> mark(n, -1);
    const auto eachReach = [&](auto&& visit) {
        std::fill(mark.begin(), mark.end(), -1);
        for (std::size_t i = 0; i < n; ++i) {
            mark[i] = static_cast<std::int64_t>(i);
            for (auto q = rowStarts[i]; q < rowStarts[i + 1]; ++q)
                for (std::int64_t k = rowColumns[static_cast<std::size_t>(q)];
                     k != -1 && mark[static_cast<std::size_t>(k)] != static_cast<std::int64_t>(i);
                     k = parent[static_cast<std::size_t>(k)]) {
                    mark[static_cast<std::size_t>(k)] = static_cast<std::int64_t>(i);
                    visit(k, static_cast<std::int64_t>(i));
                }
        }
    };
    colStarts.assign(n + 1, 0);
    for (std::size_t c = 0; c < n; ++c) colStarts[c + 1] = 1;
    eachReach([&](std::int64_t k, std::int64_t) { ++colStarts[static_cast<std::size_t>(k) + 1]; });
    for (std::size_t c = 0; c < n; ++c) colStarts[c + 1] += colStarts[c];
    rows.resize(static_cast<std::size_t>(colStarts[n]));
    std::vector<std::int64_t> at(colStarts.begin(), colStarts.end() - 1);
    for (std::size_t c = 0; c < n; ++c) rows[static_cast<std::size_t>(at[c]++)] = static_cast<std::int32_t>(c);
    eachReach([&](std::int64_t k, std::int64_t i) {
        rows[static_cast<std::size_t>(at[static_cast<std::size_t>(k)]++)] = static_cast<std::int32_t>(i);
    });
}

// The values of a supernodal factor at the positions of the exact pattern,
// which the supernodes' rows hold (with more: the relaxed supernodes' zeros).
std::vector<double> exactFactorValues(const cholmod_factor& f, std::span<const std::int64_t> colStarts,
                                      std::span<const std::int32_t> rows) {
    const auto* super = static_cast<const std::int64_t*>(f.super);
    const auto* pi = static_cast<const std::int64_t*>(f.pi);
    const auto* px = static_cast<const std::int64_t*>(f.px);
    const auto* s = static_cast<const std::int64_t*>(f.s);
    const auto* x = static_cast<const double*>(f.x);
    std::vector<double> values(rows.size());
    for (std::size_t k = 0; k < f.nsuper; ++k) {
        const std::int64_t height = pi[k + 1] - pi[k];
        for (std::int64_t j = super[k]; j < super[k + 1]; ++j) {
            const std::int64_t offset = j - super[k];
            const double* column = x + px[k] + offset * height;
            auto out = colStarts[static_cast<std::size_t>(j)];
            const auto end = colStarts[static_cast<std::size_t>(j) + 1];
            for (std::int64_t r = offset; r < height && out < end; ++r)
                if (s[pi[k] + r] == rows[static_cast<std::size_t>(out)])
                    values[static_cast<std::size_t>(out++)] = column[r];
            if (out != end) throw std::logic_error("CHOLMOD's factor lacks a position of the exact pattern");
        }
    }
    return values;
}

}  // namespace

struct AnalysedCholesky::Cholmod {
    Session session;
    cholmod_factor* factor = nullptr;
    ~Cholmod() {
        if (factor) cholmod_l_free_factor(&factor, &session.common);
    }
};

AnalysedCholesky::AnalysedCholesky(std::int64_t n, std::span<const std::int64_t> colStarts,
                                   std::span<const std::int64_t> rows, std::span<const double> values,
                                   const std::string& ordering, std::span<const std::int64_t> given, int threads)
    : cholmod_(std::make_unique<Cholmod>()), n_(n), threads_(threads) {
    const auto nnz = static_cast<std::size_t>(colStarts[static_cast<std::size_t>(n)]);
    aStarts_.assign(colStarts.begin(), colStarts.end());
    aRows_.assign(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(nnz));
    {
        const std::lock_guard<std::mutex> oneAtATime(cholmodLock());
        Session& session = cholmod_->session;
        session.common.supernodal = CHOLMOD_SUPERNODAL;
        session.order(ordering, !given.empty());
        cholmod_sparse a = lowerView(n, colStarts, rows, nullptr);
        cholmod_->factor = given.empty() ? cholmod_l_analyze(&a, &session.common)
                                         : cholmod_l_analyze_p(&a, const_cast<std::int64_t*>(given.data()), nullptr, 0,
                                                               &session.common);
        if (!cholmod_->factor) {
            session.check("analyze A");
            throw std::runtime_error("CHOLMOD could not analyze A");
        }
        const auto* perm = static_cast<const std::int64_t*>(cholmod_->factor->Perm);
        permutation_.assign(perm, perm + n);
    }
    exactFactorPattern(n, aStarts_, aRows_, permutation_, colStarts_, rows_);
    factorize(colStarts, rows, values);
}

AnalysedCholesky::~AnalysedCholesky() {
    const std::lock_guard<std::mutex> oneAtATime(cholmodLock());
    cholmod_.reset();
}

void AnalysedCholesky::refactor(std::span<const std::int64_t> colStarts, std::span<const std::int64_t> rows,
                                std::span<const double> values) {
    const auto nnz = static_cast<std::size_t>(aStarts_.back());
    if (colStarts.size() != aStarts_.size() || !std::equal(aStarts_.begin(), aStarts_.end(), colStarts.begin()) ||
        rows.size() < nnz || !std::equal(aRows_.begin(), aRows_.end(), rows.begin()))
        throw std::invalid_argument(
            "A's pattern differs from the one this factor was made for; refactor takes "
            "matrices of that pattern, factorize any other.");
    factorize(colStarts, rows, values);
}

void AnalysedCholesky::factorize(std::span<const std::int64_t> colStarts, std::span<const std::int64_t> rows,
                                 std::span<const double> values) {
    const std::lock_guard<std::mutex> oneAtATime(cholmodLock());
    const OpenMpOnOneThread serial(threads_ == 1);
    cholmod_common* cm = &cholmod_->session.common;
    cholmod_sparse a = lowerView(n_, colStarts, rows, values.data());
    const bool factored = cholmod_l_factorize(&a, cholmod_->factor, cm);
    if (cm->status == CHOLMOD_NOT_POSDEF)
        throw NotPositiveDefinite("A is not positive definite: its Cholesky factorization fails at column " +
                                  std::to_string(static_cast<long long>(cholmod_->factor->minor)) +
                                  " of the ordered matrix.");
    if (!factored || cm->status < CHOLMOD_OK) {
        cholmod_->session.check("factorize A");
        throw std::runtime_error("CHOLMOD could not factorize A");
    }
    values_ = std::make_shared<const std::vector<double>>(exactFactorValues(*cholmod_->factor, colStarts_, rows_));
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
