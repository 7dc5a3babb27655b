// The R package's compiled part: the driver over Matrix's compressed-column
// slots. The package's R code checks every argument before it comes here (the
// classes, the slots' types, the pairs' shape, the thread count); the driver
// checks the factor's structure itself and says what is wrong, counting from 1.
//
// Everything R is touched on the calling thread alone: the result's values are
// allocated by createResult, which the driver calls before its threads start,
// and the stop request asks R for a pending interrupt between the kernel's
// steps on that thread. Every R allocation goes through Rcpp::unwindProtect, so
// that an R error (out of memory) unwinds the C++ frames instead of jumping
// over them, and every working array is released.

#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/run_selected_inverse.hpp"
#include "pattern/symmetric_lower.hpp"

namespace {

SEXP slot(SEXP object, const char* name) { return R_do_slot(object, Rf_install(name)); }

// A new integer or double vector. A large one is advised into huge pages before
// anything touches it, as the core's own arrays are: the first writes into it
// then take one page fault per 2 MB rather than per 4 KB.
SEXP allocate(SEXPTYPE type, R_xlen_t length) {
    SEXP v = Rcpp::unwindProtect([&] { return Rf_allocVector(type, length); });
    if (type == REALSXP)
        kelmora::adviseHugePages(REAL(v), static_cast<std::size_t>(length) * sizeof(double));
    else if (type == INTSXP)
        kelmora::adviseHugePages(INTEGER(v), static_cast<std::size_t>(length) * sizeof(int));
    return v;
}

// L's view: rows and values read in place, the n + 1 column starts widened.
struct FactorView {
    std::vector<std::int64_t> starts;
    kelmora::CompressedColumns columns;
};

FactorView viewOf(SEXP factor) {
    FactorView view;
    SEXP p = slot(factor, "p");
    SEXP i = slot(factor, "i");
    SEXP x = slot(factor, "x");
    const int* starts = INTEGER(p);
    view.starts.assign(starts, starts + XLENGTH(p));
    view.columns.n = INTEGER(slot(factor, "Dim"))[0];
    view.columns.colStarts = view.starts;
    view.columns.rowIndices = std::span<const std::int32_t>(INTEGER(i), static_cast<std::size_t>(XLENGTH(i)));
    view.columns.values = std::span<const double>(REAL(x), static_cast<std::size_t>(XLENGTH(x)));
    return view;
}

void askForInterrupt(void*) { R_CheckUserInterrupt(); }

// On the calling thread only: R_ToplevelExec keeps R's jump to the top level,
// which an interrupt makes, from crossing the driver's frames.
bool interruptPending() { return R_ToplevelExec(askForInterrupt, nullptr) == FALSE; }

kelmora::CallOptions optionsOf(SEXP strategy, int threads) {
    kelmora::CallOptions options;
    if (!Rf_isNull(strategy)) options.strategy = Rf_asReal(strategy);
    options.indexBase = 1;
    options.threads = threads;
    options.stopRequested = interruptPending;
    return options;
}

// The same with the arithmetic, "exact" or "scaled" as the package checked it.
kelmora::CallOptions callOptionsOf(SEXP strategy, SEXP threads, SEXP arithmetic) {
    kelmora::CallOptions options = optionsOf(strategy, Rf_asInteger(threads));
    const std::optional<kelmora::Arithmetic> named = kelmora::arithmeticNamed(CHAR(STRING_ELT(arithmetic, 0)));
    if (!named) throw Rcpp::exception("arithmetic must be \"exact\" (the default) or \"scaled\".", false);
    options.arithmetic = *named;
    return options;
}

std::span<const double> pairValues(SEXP pairs) {
    if (Rf_isNull(pairs)) return {};
    return {REAL(pairs), static_cast<std::size_t>(XLENGTH(pairs))};
}

// The driver's refusals as R errors with its messages; an interrupt as R's own.
template <class Call>
auto translateErrors(Call&& call, std::int64_t n) {
    try {
        return call();
    } catch (const kelmora::Interrupted&) {
        throw Rcpp::internal::InterruptedException();
    } catch (const std::invalid_argument& e) {
        throw Rcpp::exception(e.what(), false);
    } catch (const std::length_error& e) {
        throw Rcpp::exception(e.what(), false);
    } catch (const std::bad_alloc& e) {
        std::string message = "Out of memory.";
        if (dynamic_cast<const kelmora::OutOfMemoryWithBitmap*>(&e))
            message += " The default strategy's triangle bitmap alone takes " +
                       std::to_string(kelmora::bitmapStrategyBytes(n)) + " bytes for n = " + std::to_string(n) +
                       "; pass strategy = 0 to use column lists, whose memory grows with the pattern only.";
        throw Rcpp::exception(message.c_str(), false);
    }
}

// A dsCMatrix holding the lower triangle, over the result's arrays.
SEXP symmetricLower(std::int64_t n, std::span<const std::int64_t> starts, std::span<const std::int64_t> rows,
                    SEXP values) {
    Rcpp::Shield<SEXP> p(allocate(INTSXP, static_cast<R_xlen_t>(n + 1)));
    Rcpp::Shield<SEXP> i(allocate(INTSXP, static_cast<R_xlen_t>(rows.size())));
    std::copy(starts.begin(), starts.end(), INTEGER(p));
    std::copy(rows.begin(), rows.end(), INTEGER(i));
    return Rcpp::unwindProtect([&] {
        SEXP z = PROTECT(R_do_new_object(R_do_MAKE_CLASS("dsCMatrix")));
        SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
        INTEGER(dim)[0] = INTEGER(dim)[1] = static_cast<int>(n);
        R_do_slot_assign(z, Rf_install("Dim"), dim);
        R_do_slot_assign(z, Rf_install("p"), p);
        R_do_slot_assign(z, Rf_install("i"), i);
        R_do_slot_assign(z, Rf_install("x"), values);
        R_do_slot_assign(z, Rf_install("uplo"), Rf_mkString("L"));
        UNPROTECT(2);
        return z;
    });
}

}  // namespace

// The lower triangle of inv(L Lᵀ) on the closed pattern, as a dsCMatrix. The
// pairs are NULL or 2k doubles, the rows first, then the columns, 1-based.
// The arithmetic is "exact" or "scaled", as the package checked it.
extern "C" SEXP kelmorasel_selected_inverse(SEXP factor, SEXP pairs, SEXP strategy, SEXP threads, SEXP arithmetic) {
    BEGIN_RCPP
    const FactorView view = viewOf(factor);
    const std::span<const double> requested = pairValues(pairs);
    const kelmora::CallOptions options = callOptionsOf(strategy, threads, arithmetic);
    kelmora::OwnedArray<std::int64_t> starts, rows;
    // Kept from R's collector until the call returns or unwinds.
    Rcpp::RObject values;
    const auto createResult = [&](std::int64_t n, std::int64_t m) {
        starts = kelmora::allocateArray<std::int64_t>(n + 1, kelmora::systemMemory());
        rows = kelmora::allocateArray<std::int64_t>(m, kelmora::systemMemory());
        values = allocate(REALSXP, static_cast<R_xlen_t>(m));
        return kelmora::ResultColumns{starts, rows, {REAL(values), static_cast<std::size_t>(m)}};
    };
    translateErrors(
        [&] {
            kelmora::runSelectedInverse(view.columns, requested, static_cast<std::int64_t>(requested.size() / 2),
                                        options, createResult);
        },
        view.columns.n);
    return symmetricLower(view.columns.n, starts, rows, values);
    END_RCPP
}

namespace {

// A factor object's plan for L's pattern, with the result that inv_diag reads
// the diagonal from, kept for the next call so that a loop of refactors and
// inv_diag touches no new memory. R owns it through an external pointer; R
// runs one call at a time, so nothing guards it.
struct KeptPlan {
    kelmora::SelectedInversePlan plan;
    kelmora::OwnedArray<std::int64_t> starts, rows;
    kelmora::OwnedArray<double> values;
};

void releasePlan(SEXP pointer) {
    delete static_cast<KeptPlan*>(R_ExternalPtrAddr(pointer));
    R_ClearExternalPtr(pointer);
}

}  // namespace

// A plan for factors of L's pattern without pairs, as an external pointer whose
// finalizer frees it.
extern "C" SEXP kelmorasel_plan(SEXP factor, SEXP strategy, SEXP threads, SEXP arithmetic) {
    BEGIN_RCPP
    const FactorView view = viewOf(factor);
    const kelmora::CallOptions options = callOptionsOf(strategy, threads, arithmetic);
    auto kept = std::make_unique<KeptPlan>();
    translateErrors([&] { kept->plan = kelmora::planSelectedInverse(view.columns, {}, 0, options); }, view.columns.n);
    // Should R fail to make the pointer or to register its finalizer, the plan
    // is freed here and no finalizer frees it again.
    SEXP pointer = Rcpp::unwindProtect([&] {
        SEXP made = PROTECT(R_MakeExternalPtr(kept.get(), R_NilValue, R_NilValue));
        R_RegisterCFinalizerEx(made, releasePlan, TRUE);
        UNPROTECT(1);
        return made;
    });
    kept.release();
    return pointer;
    END_RCPP
}

// Whether the plan is still there: a factor saved and read back keeps its
// pointer, but not what it pointed to.
extern "C" SEXP kelmorasel_plan_alive(SEXP pointer) {
    return Rf_ScalarLogical(TYPEOF(pointer) == EXTPTRSXP && R_ExternalPtrAddr(pointer) != nullptr);
}

// diag(Z) in the factor's order for L, a factor of the plan's pattern (another
// one is refused), on the plan.
extern "C" SEXP kelmorasel_plan_diagonal(SEXP pointer, SEXP factor) {
    BEGIN_RCPP
    auto* kept = static_cast<KeptPlan*>(R_ExternalPtrAddr(pointer));
    if (!kept) throw Rcpp::exception("The factor's plan is gone; make the factor again with spd_factor().", false);
    const FactorView view = viewOf(factor);
    Rcpp::Shield<SEXP> diagonal(allocate(REALSXP, static_cast<R_xlen_t>(view.columns.n)));
    const auto keptResult = [&](std::int64_t n, std::int64_t m) {
        if (static_cast<std::int64_t>(kept->values.size()) != m) {
            kept->starts = kelmora::allocateArray<std::int64_t>(n + 1, kelmora::systemMemory());
            kept->rows = kelmora::allocateArray<std::int64_t>(m, kelmora::systemMemory());
            kept->values = kelmora::allocateArray<double>(m, kelmora::systemMemory());
        }
        return kelmora::ResultColumns{kept->starts, kept->rows, kept->values};
    };
    translateErrors([&] { kelmora::runSelectedInverse(kept->plan, view.columns, keptResult, interruptPending); },
                    view.columns.n);
    // Each column of the lower triangle stores its diagonal first.
    for (std::int64_t c = 0; c < view.columns.n; ++c)
        REAL(diagonal)[c] = kept->values[static_cast<std::size_t>(kept->starts[static_cast<std::size_t>(c)])];
    return diagonal;
    END_RCPP
}

// c(the 1-norm of Q − Qᵀ, the 1-norm of Q) for a square dgCMatrix Q, whose
// columns' rows ascend without repeats as its class requires.
extern "C" SEXP kelmorasel_symmetry_norms(SEXP q) {
    BEGIN_RCPP
    const std::int64_t n = INTEGER(slot(q, "Dim"))[0];
    SEXP p = slot(q, "p");
    SEXP i = slot(q, "i");
    SEXP x = slot(q, "x");
    const kelmora::SymmetryNorms norms = translateErrors(
        [&] {
            return kelmora::symmetryNorms<std::int32_t>(n, {INTEGER(p), static_cast<std::size_t>(XLENGTH(p))},
                                                        {INTEGER(i), static_cast<std::size_t>(XLENGTH(i))},
                                                        {REAL(x), static_cast<std::size_t>(XLENGTH(x))});
        },
        n);
    Rcpp::Shield<SEXP> out(allocate(REALSXP, 2));
    REAL(out)[0] = norms.asymmetry;
    REAL(out)[1] = norms.scale;
    return out;
    END_RCPP
}

// c(entries, terms) of a call with the same arguments, without its numeric work.
extern "C" SEXP kelmorasel_cost(SEXP factor, SEXP pairs, SEXP strategy) {
    BEGIN_RCPP
    const FactorView view = viewOf(factor);
    const std::span<const double> requested = pairValues(pairs);
    const kelmora::CallOptions options = optionsOf(strategy, 1);
    const kelmora::SelectedInverseCost cost = translateErrors(
        [&] {
            return kelmora::selectedInverseCost(view.columns, requested,
                                                static_cast<std::int64_t>(requested.size() / 2), options);
        },
        view.columns.n);
    Rcpp::Shield<SEXP> out(allocate(REALSXP, 2));
    REAL(out)[0] = static_cast<double>(cost.entries);
    REAL(out)[1] = cost.terms;
    return out;
    END_RCPP
}

// Z(max(r, c), min(r, c)) for each 1-based pair (r, c) of a dsCMatrix holding a
// lower triangle with its rows ascending; 0 where Z stores nothing.
extern "C" SEXP kelmorasel_values_at(SEXP z, SEXP rows, SEXP cols) {
    BEGIN_RCPP
    const int* p = INTEGER(slot(z, "p"));
    const int* i = INTEGER(slot(z, "i"));
    const double* x = REAL(slot(z, "x"));
    const R_xlen_t k = XLENGTH(rows);
    Rcpp::Shield<SEXP> out(allocate(REALSXP, k));
    double* v = REAL(out);
    for (R_xlen_t t = 0; t < k; ++t) {
        const int a = INTEGER(rows)[t] - 1;
        const int b = INTEGER(cols)[t] - 1;
        const int row = std::max(a, b);
        const int col = std::min(a, b);
        const int* begin = i + p[col];
        const int* end = i + p[col + 1];
        const int* at = std::lower_bound(begin, end, row);
        v[t] = at != end && *at == row ? x[at - i] : 0.0;
    }
    return out;
    END_RCPP
}

// The driver alone, its result in C++ arrays that are dropped at once: what a
// C++ caller pays for the same call, for the benchmark.
extern "C" SEXP kelmorasel_driver_only(SEXP factor, SEXP threads) {
    BEGIN_RCPP
    const FactorView view = viewOf(factor);
    const kelmora::CallOptions options = optionsOf(R_NilValue, Rf_asInteger(threads));
    std::vector<std::int64_t> starts, rows;
    std::vector<double> values;
    const auto createResult = [&](std::int64_t n, std::int64_t m) {
        starts.resize(static_cast<std::size_t>(n + 1));
        rows.resize(static_cast<std::size_t>(m));
        values.resize(static_cast<std::size_t>(m));
        return kelmora::ResultColumns{starts, rows, values};
    };
    translateErrors([&] { kelmora::runSelectedInverse(view.columns, {}, 0, options, createResult); }, view.columns.n);
    return R_NilValue;
    END_RCPP
}

extern "C" void R_init_kelmorasel(DllInfo* dll) {
    static const R_CallMethodDef methods[] = {
        {"kelmorasel_selected_inverse", reinterpret_cast<DL_FUNC>(&kelmorasel_selected_inverse), 5},
        {"kelmorasel_cost", reinterpret_cast<DL_FUNC>(&kelmorasel_cost), 3},
        {"kelmorasel_values_at", reinterpret_cast<DL_FUNC>(&kelmorasel_values_at), 3},
        {"kelmorasel_driver_only", reinterpret_cast<DL_FUNC>(&kelmorasel_driver_only), 2},
        {"kelmorasel_plan", reinterpret_cast<DL_FUNC>(&kelmorasel_plan), 4},
        {"kelmorasel_plan_alive", reinterpret_cast<DL_FUNC>(&kelmorasel_plan_alive), 1},
        {"kelmorasel_plan_diagonal", reinterpret_cast<DL_FUNC>(&kelmorasel_plan_diagonal), 2},
        {"kelmorasel_symmetry_norms", reinterpret_cast<DL_FUNC>(&kelmorasel_symmetry_norms), 1},
        {nullptr, nullptr, 0}};
    R_registerRoutines(dll, nullptr, methods, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
}
