// The Python extension kelmorasel._core: the driver over NumPy arrays, and
// CHOLMOD to factor A. The package's Python code checks types and shapes and
// hands over contiguous arrays; everything here counts from 0, as Python does.
//
// The driver runs without the GIL. It creates the result's NumPy arrays through
// createResult, which takes the GIL for that moment only, and asks for Ctrl-C
// through its stop request, which takes it for that moment too (both on the
// calling thread); the driver's working arrays come from the C++ allocator,
// since Python unwinds C++ frames normally.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/call_steps.hpp"
#include "driver/run_selected_inverse.hpp"
#include "driver/version.hpp"
#include "python/cholmod_factor.hpp"
#include "pattern/symmetric_lower.hpp"

namespace py = pybind11;

namespace {

using Index = py::array_t<std::int64_t, py::array::c_style>;
using NarrowIndex = py::array_t<std::int32_t, py::array::c_style>;
using Values = py::array_t<double, py::array::c_style>;

template <class T>
std::span<const T> spanOf(const py::array_t<T, py::array::c_style>& a) {
    return {a.data(), static_cast<std::size_t>(a.size())};
}

// A NumPy array over memory that `owner` keeps alive, without a copy.
template <class T>
py::array_t<T> sharedArray(std::span<T> items, const std::shared_ptr<void>& owner) {
    auto* holder = new std::shared_ptr<void>(owner);
    py::capsule release(holder, [](void* p) { delete static_cast<std::shared_ptr<void>*>(p); });
    return py::array_t<T>({static_cast<py::ssize_t>(items.size())}, {static_cast<py::ssize_t>(sizeof(T))}, items.data(),
                          release);
}

// A NumPy array that takes over a vector, without a copy.
template <class T>
py::array_t<T> ownedArray(std::vector<T>&& items) {
    auto* holder = new std::vector<T>(std::move(items));
    py::capsule release(holder, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return py::array_t<T>({static_cast<py::ssize_t>(holder->size())}, {static_cast<py::ssize_t>(sizeof(T))},
                          holder->data(), release);
}

// A NumPy array over a new array from the module's own allocator, which asks
// for huge pages for large arrays: their first touches cost a fraction.
template <class T>
py::array_t<T> hostArray(std::int64_t count) {
    auto* holder = new kelmora::OwnedArray<T>(kelmora::allocateArray<T>(count, kelmora::systemMemory()));
    py::capsule release(holder, [](void* p) { delete static_cast<kelmora::OwnedArray<T>*>(p); });
    return py::array_t<T>({static_cast<py::ssize_t>(count)}, {static_cast<py::ssize_t>(sizeof(T))}, holder->data(),
                          release);
}

// L's rows are read in place in either width; its n + 1 column starts come as
// 64-bit integers.
template <class Rows>
kelmora::CompressedColumns viewOf(std::int64_t n, const Index& indptr, const Rows& indices, const Values& data) {
    return {n, spanOf(indptr), spanOf(indices), spanOf(data)};
}

// Ctrl-C. Python runs its signal handlers on the main thread alone, so a call
// made there asks Python whether SIGINT came: PyErr_CheckSignals, which runs
// the handler and sets KeyboardInterrupt. Each question waits for the GIL,
// which another Python thread may hold for a switch interval, so the driver's
// questions (every few milliseconds) reach Python at most every 50 ms.
// Called with the GIL held; the request itself runs without it, on this thread.
std::function<bool()> interruptRequest() {
    const auto main = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    if (PyThread_get_thread_ident() != main) return {};
    return [last = std::chrono::steady_clock::now()]() mutable {
        const auto now = std::chrono::steady_clock::now();
        if (now - last < std::chrono::milliseconds(50)) return false;
        last = now;
        py::gil_scoped_acquire gil;
        return PyErr_CheckSignals() != 0;
    };
}

// The package passes the arithmetic's name once it has checked it.
kelmora::CallOptions optionsOf(std::optional<double> strategy, int threads, const std::string& arithmetic = "exact") {
    kelmora::CallOptions options;
    const std::optional<kelmora::Arithmetic> named = kelmora::arithmeticNamed(arithmetic);
    if (!named) throw std::invalid_argument("arithmetic must be 'exact' or 'scaled', not '" + arithmetic + "'.");
    options.arithmetic = *named;
    options.strategy = strategy;
    options.indexBase = 0;
    options.threads = threads;
    options.stopRequested = interruptRequest();
    return options;
}

// Runs `call` without the GIL; a call stopped by Ctrl-C raises the
// KeyboardInterrupt that Python's handler set, once everything is released.
template <class Call>
void withoutGil(Call&& call) {
    try {
        py::gil_scoped_release released;
        call();
    } catch (const kelmora::Interrupted&) {
        if (PyErr_Occurred()) throw py::error_already_set();
        throw;
    }
}

// The result's NumPy arrays, made by the driver's createResult: with the GIL,
// which the driver's caller then holds for that moment only.
struct ResultArrays {
    Index starts, rows;
    Values values;

    kelmora::CreateResult creator() {
        return [this](std::int64_t order, std::int64_t m) {
            py::gil_scoped_acquire gil;
            starts = hostArray<std::int64_t>(order + 1);
            rows = hostArray<std::int64_t>(m);
            values = hostArray<double>(m);
            return kelmora::ResultColumns{{starts.mutable_data(), static_cast<std::size_t>(order + 1)},
                                          {rows.mutable_data(), static_cast<std::size_t>(m)},
                                          {values.mutable_data(), static_cast<std::size_t>(m)}};
        };
    }
    py::tuple tuple() const { return py::make_tuple(starts, rows, values); }
};

// Z on the closed pattern as (indptr, indices, data), for L in compressed
// columns and pairs as 2k values, the rows first, then the columns.
template <class Rows>
py::tuple selectedInverse(std::int64_t n, const Index& indptr, const Rows& indices, const Values& data,
                          const Values& pairs, std::optional<double> strategy, int threads,
                          const std::string& arithmetic) {
    ResultArrays result;
    const kelmora::CallOptions options = optionsOf(strategy, threads, arithmetic);
    withoutGil([&] {
        kelmora::runSelectedInverse(viewOf(n, indptr, indices, data), spanOf(pairs),
                                    static_cast<std::int64_t>(pairs.size() / 2), options, result.creator());
    });
    return result.tuple();
}

// A plan for the factors of one pattern, and the pairs and options it was
// made with. One call at a time runs on it: a Python thread that finds it
// busy waits for it without the GIL.
struct PlanHolder {
    kelmora::SelectedInversePlan plan;
    std::mutex busy;
    // The values that diagonal() computes, kept for the next call so that a
    // loop of calls touches no new memory; made at the first.
    kelmora::OwnedArray<double> values;
};

template <class Rows>
std::shared_ptr<PlanHolder> makePlan(std::int64_t n, const Index& indptr, const Rows& indices, const Values& data,
                                     const Values& pairs, std::optional<double> strategy, int threads,
                                     const std::string& arithmetic) {
    auto holder = std::make_shared<PlanHolder>();
    const kelmora::CallOptions options = optionsOf(strategy, threads, arithmetic);
    withoutGil([&] {
        holder->plan = kelmora::planSelectedInverse(viewOf(n, indptr, indices, data), spanOf(pairs),
                                                    static_cast<std::int64_t>(pairs.size() / 2), options);
    });
    return holder;
}

template <class Rows>
py::tuple runPlan(PlanHolder& holder, std::int64_t n, const Index& indptr, const Rows& indices, const Values& data) {
    ResultArrays result;
    const std::function<bool()> stop = interruptRequest();
    withoutGil([&] {
        const std::lock_guard<std::mutex> oneCall(holder.busy);
        kelmora::runSelectedInverse(holder.plan, viewOf(n, indptr, indices, data), result.creator(), stop);
    });
    return result.tuple();
}

// diag(Z) alone, in the factor's order, from the values of a factor of the
// plan's pattern: the factor object's own L, whose pattern its analysis fixes,
// so that only the values are handed over; its indices are the plan's, and
// no index array of the caller is read.
Values planDiagonal(PlanHolder& holder, const Values& data) {
    const kelmora::CompressedColumns pattern = holder.plan.pattern();
    Values diagonal = hostArray<double>(pattern.n);
    double* out = diagonal.mutable_data();
    const std::function<bool()> stop = interruptRequest();
    withoutGil([&] {
        const std::lock_guard<std::mutex> oneCall(holder.busy);
        const std::int64_t entries = holder.plan.cost().entries;
        if (static_cast<std::int64_t>(holder.values.size()) != entries)
            holder.values = kelmora::allocateArray<double>(entries, kelmora::systemMemory());
        kelmora::runSelectedInverse(holder.plan, spanOf(data), {holder.values.data(), holder.values.size()}, stop);
        // Each column of the lower triangle stores its diagonal first.
        for (std::int64_t c = 0; c < pattern.n; ++c)
            out[c] = holder.values[static_cast<std::size_t>(pattern.colStarts[c])];
    });
    return diagonal;
}

// A factor object's arrays: L as (indptr, indices, data) over the object's
// own memory, without a copy, and the permutation p with L·Lᵀ = A(p, p).
py::tuple factorArrays(const std::shared_ptr<kelmorapy::AnalysedCholesky>& factor) {
    const auto values = factor->values();
    const auto valuesOwner = std::const_pointer_cast<std::vector<double>>(values);
    return py::make_tuple(
        sharedArray(
            std::span<std::int64_t>(const_cast<std::int64_t*>(factor->colStarts().data()), factor->colStarts().size()),
            factor),
        sharedArray(std::span<std::int32_t>(const_cast<std::int32_t*>(factor->rows().data()), factor->rows().size()),
                    factor),
        sharedArray(std::span<double>(valuesOwner->data(), valuesOwner->size()), valuesOwner),
        ownedArray(std::vector<std::int64_t>(factor->permutation())));
}

std::shared_ptr<kelmorapy::AnalysedCholesky> analyse(std::int64_t n, const Index& indptr, const Index& indices,
                                                     const Values& data, const std::string& ordering,
                                                     std::optional<Index> given, int threads) {
    std::shared_ptr<kelmorapy::AnalysedCholesky> factor;
    {
        py::gil_scoped_release released;
        factor = std::make_shared<kelmorapy::AnalysedCholesky>(
            n, spanOf(indptr), spanOf(indices), spanOf(data), ordering,
            given ? spanOf(*given) : std::span<const std::int64_t>{}, threads);
    }
    return factor;
}

void refactor(kelmorapy::AnalysedCholesky& factor, const Index& indptr, const Index& indices, const Values& data) {
    py::gil_scoped_release released;
    factor.refactor(spanOf(indptr), spanOf(indices), spanOf(data));
}

template <class Rows>
py::tuple cost(std::int64_t n, const Index& indptr, const Rows& indices, const Values& data, const Values& pairs,
               std::optional<double> strategy) {
    kelmora::SelectedInverseCost c;
    const kelmora::CallOptions options = optionsOf(strategy, 1);
    withoutGil([&] {
        c = kelmora::selectedInverseCost(viewOf(n, indptr, indices, data), spanOf(pairs),
                                         static_cast<std::int64_t>(pairs.size() / 2), options);
    });
    return py::make_tuple(c.entries, c.terms);
}

// (asymmetry, scale, indptr, indices, data): the 1-norms of A − Aᵀ and of A,
// and A's lower triangle, for A whole in compressed columns, sorted, without
// repeated rows.
template <class Int>
py::tuple symmetricLower(std::int64_t n, const py::array_t<Int, py::array::c_style>& indptr,
                         const py::array_t<Int, py::array::c_style>& indices, const Values& data) {
    kelmora::SymmetricLower lower;
    {
        py::gil_scoped_release released;
        lower = kelmora::symmetricLower<Int>(n, spanOf(indptr), spanOf(indices), spanOf(data));
    }
    return py::make_tuple(lower.norms.asymmetry, lower.norms.scale, ownedArray(std::move(lower.colStarts)),
                          ownedArray(std::move(lower.rows)), ownedArray(std::move(lower.values)));
}

// A fill-reducing ordering of a symmetric pattern (lower triangle given).
Index fillReducingOrdering(std::int64_t n, const Index& indptr, const Index& indices, const std::string& ordering) {
    std::vector<std::int64_t> p;
    {
        py::gil_scoped_release released;
        p = kelmorapy::fillReducingOrdering(n, spanOf(indptr), spanOf(indices), ordering);
    }
    return ownedArray(std::move(p));
}

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "kelmoraSel's C++ core for Python; use the kelmorasel package, which checks its arguments.";
    m.attr("__version__") = std::string(kelmora::version);
    // One overload for each width of L's rows; neither converts its arrays.
    m.def("selected_inverse", &selectedInverse<Index>, py::arg("n"), py::arg("indptr"), py::arg("indices").noconvert(),
          py::arg("data"), py::arg("pairs"), py::arg("strategy"), py::arg("threads"), py::arg("arithmetic"));
    m.def("selected_inverse", &selectedInverse<NarrowIndex>, py::arg("n"), py::arg("indptr"),
          py::arg("indices").noconvert(), py::arg("data"), py::arg("pairs"), py::arg("strategy"), py::arg("threads"),
          py::arg("arithmetic"));
    m.def("cost", &cost<Index>, py::arg("n"), py::arg("indptr"), py::arg("indices").noconvert(), py::arg("data"),
          py::arg("pairs"), py::arg("strategy"));
    m.def("cost", &cost<NarrowIndex>, py::arg("n"), py::arg("indptr"), py::arg("indices").noconvert(), py::arg("data"),
          py::arg("pairs"), py::arg("strategy"));
    py::class_<PlanHolder, std::shared_ptr<PlanHolder>>(m, "Plan")
        .def_property_readonly("entries", [](const PlanHolder& h) { return h.plan.cost().entries; })
        .def_property_readonly("terms", [](const PlanHolder& h) { return h.plan.cost().terms; })
        .def_property_readonly("threads", [](const PlanHolder& h) { return h.plan.threads(); })
        .def("run", &runPlan<Index>, py::arg("n"), py::arg("indptr"), py::arg("indices").noconvert(), py::arg("data"))
        .def("run", &runPlan<NarrowIndex>, py::arg("n"), py::arg("indptr"), py::arg("indices").noconvert(),
             py::arg("data"))
        .def("diagonal", &planDiagonal, py::arg("data"));
    m.def("plan", &makePlan<Index>, py::arg("n"), py::arg("indptr"), py::arg("indices").noconvert(), py::arg("data"),
          py::arg("pairs"), py::arg("strategy"), py::arg("threads"), py::arg("arithmetic"));
    m.def("plan", &makePlan<NarrowIndex>, py::arg("n"), py::arg("indptr"), py::arg("indices").noconvert(),
          py::arg("data"), py::arg("pairs"), py::arg("strategy"), py::arg("threads"), py::arg("arithmetic"));
    py::class_<kelmorapy::AnalysedCholesky, std::shared_ptr<kelmorapy::AnalysedCholesky>>(m, "AnalysedCholesky")
        .def("refactor", &refactor, py::arg("indptr"), py::arg("indices"), py::arg("data"))
        .def("arrays", &factorArrays);
    m.def("analyse", &analyse, py::arg("n"), py::arg("indptr"), py::arg("indices"), py::arg("data"),
          py::arg("ordering"), py::arg("given"), py::arg("threads"));
    m.def("symmetric_lower", &symmetricLower<std::int64_t>, py::arg("n"), py::arg("indptr").noconvert(),
          py::arg("indices").noconvert(), py::arg("data"));
    m.def("symmetric_lower", &symmetricLower<std::int32_t>, py::arg("n"), py::arg("indptr").noconvert(),
          py::arg("indices").noconvert(), py::arg("data"));
    m.def("fill_reducing_ordering", &fillReducingOrdering, py::arg("n"), py::arg("indptr"), py::arg("indices"),
          py::arg("ordering"));
    // A thread count wider than an int, refused with the text Python holds.
    m.def(
        "refuse_thread_count", [](const std::string& count) { kelmora::refuseThreadCount(count); }, py::arg("count"));
    py::register_exception<kelmorapy::NotPositiveDefinite>(m, "NotPositiveDefinite", PyExc_ValueError);
}
