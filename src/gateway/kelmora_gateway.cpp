// The MEX entry point of kelmoraSel: checks the call's arguments, views MATLAB's
// arrays in place, runs the driver and turns its exceptions into MATLAB errors.
//
// mexErrMsgIdAndTxt may leave the function without unwinding C++ frames, so it is
// called only where no object with a destructor is alive: the checks work on raw
// handles, and the driver runs in a scope of its own that reports failure in a
// fixed-size buffer. MATLAB also ends the call without unwinding when it cannot
// create the result, so the driver's arrays that are alive then come from
// mxMalloc, which MATLAB reclaims.

#include <mex.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>

#include "driver/run_selected_inverse.hpp"
#include "driver/version.hpp"

#if defined(MATLAB_MEX_FILE)
// MATLAB's own answer whether Ctrl-C was pressed, from its libut.
extern "C" bool utIsInterruptPending();
#else
#include <octave/quit.h>
#endif

static_assert(sizeof(mwIndex) == sizeof(std::int64_t) && sizeof(mwSize) == sizeof(std::int64_t),
              "kelmoraSel needs 64-bit sparse indices (MATLAB's large-array API, or Octave's 64-bit indexing)");

namespace {

constexpr const char* rhsId = "MATLAB:kelmoraPick:rhs";
constexpr const char* lhsId = "MATLAB:kelmoraPick:lhs";

struct ErrorText {
    const char* id = nullptr;
    char text[1024] = {};
};

bool isRealDoubleScalar(const mxArray* a) { return mxIsDouble(a) && !mxIsComplex(a) && mxGetNumberOfElements(a) == 1; }

bool hasTwoColumns(const mxArray* a) { return mxGetN(a) == 2; }

// The imaginary parts of a complex array, if any, are all zero.
bool imaginaryPartsZero(const mxArray* a) {
    if (!mxIsComplex(a)) return true;
    const double* imag = mxGetPi(a);
    const mwSize count = mxIsSparse(a) ? static_cast<mwSize>(mxGetJc(a)[mxGetN(a)]) : mxGetNumberOfElements(a);
    for (mwSize k = 0; k < count; ++k)
        if (imag[k] != 0.0) return false;
    return true;
}

void refusePairClass(const mxArray* pairs) {
    if (mxIsSparse(pairs) || !mxIsDouble(pairs)) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "The pair matrix must be a full double matrix of (row, column) pairs, not a %s%s matrix.",
                      mxIsSparse(pairs) ? "sparse " : "", mxGetClassName(pairs));
        mexErrMsgIdAndTxt(rhsId, "%s", text);
    }
    if (!imaginaryPartsZero(pairs))
        mexErrMsgIdAndTxt(rhsId, "The pair matrix must be real: it has nonzero imaginary parts.");
}

// The counts, shapes and classes of the arguments, in a fixed order; the first
// failure ends the call. Nothing has been allocated yet.
void checkArguments(int nlhs, int nrhs, const mxArray* prhs[]) {
    if (nrhs > 3) mexErrMsgIdAndTxt(rhsId, "No more than tree input arguments allowed.");
    if (nlhs > 1) mexErrMsgIdAndTxt(lhsId, "One output argument is expected.");
    if (nrhs < 1)
        mexErrMsgIdAndTxt(rhsId, "At least one input argument is expected: the sparse lower Cholesky factor L.");
    const mxArray* factor = prhs[0];
    if (mxGetM(factor) != mxGetN(factor) || mxGetM(factor) == 0 || !mxIsSparse(factor))
        mexErrMsgIdAndTxt(rhsId, "First input argument shoul be a nonempty sparse matrix.");
    if (!mxIsDouble(factor)) {
        char text[256];
        std::snprintf(text, sizeof text, "First input argument must be a sparse double matrix, not %s.",
                      mxGetClassName(factor));
        mexErrMsgIdAndTxt(rhsId, "%s", text);
    }
    if (!imaginaryPartsZero(factor))
        mexErrMsgIdAndTxt(rhsId, "First input argument must be real: the factor has nonzero imaginary parts.");
    if (nrhs == 2) {
        if (hasTwoColumns(prhs[1]))
            refusePairClass(prhs[1]);
        else if (!isRealDoubleScalar(prhs[1]))
            mexErrMsgIdAndTxt(rhsId,
                              "Second input agrument must be either a two-column (possibly empty) matrix or a scalar.");
    }
    if (nrhs == 3) {
        if (!hasTwoColumns(prhs[1]))
            mexErrMsgIdAndTxt(rhsId, "Second input agrument must be a two-column (possibly empty) matrix.");
        if (!isRealDoubleScalar(prhs[2])) mexErrMsgIdAndTxt(rhsId, "Last input agrument must be a scalar.");
        refusePairClass(prhs[1]);
    }
}

// A block from mxMalloc, advised into huge pages when large.
void* hostBlock(std::size_t bytes) {
    void* block = mxMalloc(static_cast<mwSize>(bytes));
    kelmora::adviseHugePages(block, bytes);
    return block;
}

// The host's allocator, for the driver's arrays that are alive while the result
// is created. Octave reports a failed mxMalloc by an exception of its own: it
// becomes a null pointer, which the driver turns into std::bad_alloc.
void* allocateFromHost(std::size_t bytes) {
    try {
        return hostBlock(bytes);
    } catch (...) {
        return nullptr;
    }
}

// A new array of `count` elements for the result, uninitialized: the driver
// writes every element.
template <class T>
T* resultArray(std::int64_t count) {
    return static_cast<T*>(hostBlock(static_cast<std::size_t>(count) * sizeof(T)));
}

void releaseToHost(void* block, std::size_t) { mxFree(block); }

// Whether the user asked the host to stop (Ctrl-C). Asked on the caller's thread
// only, where the host expects it.
bool interruptPending() {
#if defined(MATLAB_MEX_FILE)
    return utIsInterruptPending();
#else
    return octave_interrupt_state > 0;
#endif
}

// The thread count from KELMORA_NUM_THREADS, read at every call: unset or
// empty is 1, the caller's thread alone; 0 is one thread per hardware thread.
// False, with the message in `error`, for anything but a whole number from 0
// to maxThreads.
bool threadsFromEnvironment(int& threads, ErrorText& error) {
    const char* text = std::getenv("KELMORA_NUM_THREADS");
    threads = 1;
    if (!text || !*text) return true;
    long value = 0;
    const char* c = text;
    for (; *c >= '0' && *c <= '9' && value <= kelmora::maxThreads; ++c) value = 10 * value + (*c - '0');
    if (*c == '\0' && value <= kelmora::maxThreads) {
        threads = static_cast<int>(value);
        return true;
    }
    error.id = "kelmoraSel:threads";
    std::snprintf(error.text, sizeof error.text,
                  "KELMORA_NUM_THREADS is '%.64s'; expected a whole number of threads from 0 to %d "
                  "(1: the caller's thread alone, 0: one per hardware thread).",
                  text, kelmora::maxThreads);
    return false;
}

// The arithmetic from KELMORA_ARITHMETIC, read at every call: unset or empty
// is the exact one. False, with the message in `error`, for anything but
// "exact" or "scaled".
bool arithmeticFromEnvironment(kelmora::Arithmetic& arithmetic, ErrorText& error) {
    const char* text = std::getenv("KELMORA_ARITHMETIC");
    arithmetic = kelmora::Arithmetic::Exact;
    if (!text || !*text) return true;
    if (const std::optional<kelmora::Arithmetic> named = kelmora::arithmeticNamed(text)) {
        arithmetic = *named;
        return true;
    }
    error.id = "kelmoraSel:arithmetic";
    std::snprintf(error.text, sizeof error.text,
                  "KELMORA_ARITHMETIC is '%.64s'; expected 'exact' (the default: two rounded multiplies per term) "
                  "or 'scaled' (one, with L's entries scaled first).",
                  text);
    return false;
}

void describeOutOfMemory(bool bitmap, std::int64_t n, ErrorText& error) {
    error.id = "MATLAB:nomem";
    if (!bitmap) {
        std::snprintf(error.text, sizeof error.text, "Out of memory.");
        return;
    }
    std::snprintf(error.text, sizeof error.text,
                  "Out of memory. The default strategy's triangle bitmap alone takes %lld bytes for n = %lld; "
                  "pass 0 as the last argument to use column lists, whose memory grows with the pattern only.",
                  static_cast<long long>(kelmora::bitmapStrategyBytes(n)), static_cast<long long>(n));
}

// The result's arrays could not be had from the host: m entries for order n.
struct ResultOutOfMemory {
    std::int64_t n, m;
};

void describeResultOutOfMemory(const ResultOutOfMemory& result, ErrorText& error) {
    error.id = "MATLAB:nomem";
    std::snprintf(error.text, sizeof error.text,
                  "Out of memory. The result, %lld entries of inv(A) for n = %lld, takes %lld bytes.",
                  static_cast<long long>(result.m), static_cast<long long>(result.n),
                  static_cast<long long>(16 * result.m + 8 * (result.n + 1)));
}

// L's arrays as the driver reads them, in place.
kelmora::CompressedColumns factorView(const mxArray* l) {
    const auto n = static_cast<std::int64_t>(mxGetN(l));
    const auto* colStarts = reinterpret_cast<const std::int64_t*>(mxGetJc(l));
    const std::int64_t nnz = colStarts[n];
    return {n, std::span(colStarts, static_cast<std::size_t>(n + 1)),
            std::span(reinterpret_cast<const std::int64_t*>(mxGetIr(l)), static_cast<std::size_t>(nnz)),
            std::span(mxGetPr(l), static_cast<std::size_t>(nnz))};
}

// The call's options from the strategy argument, the host and the
// environment. False, with the message in `error`, when the environment names
// something else than a thread count or an arithmetic.
bool callOptions(int nrhs, const mxArray* prhs[], kelmora::CallOptions& options, ErrorText& error) {
    if (nrhs == 2 && !hasTwoColumns(prhs[1])) options.strategy = mxGetScalar(prhs[1]);
    if (nrhs == 3) options.strategy = mxGetScalar(prhs[2]);
    options.memory = kelmora::HostMemory{allocateFromHost, releaseToHost};
    options.stopRequested = interruptPending;
    return threadsFromEnvironment(options.threads, error) && arithmeticFromEnvironment(options.arithmetic, error);
}

// The result as a sparse array in plhs[0]. mxCreateSparse would zero the rows
// and values before the driver writes them; they are replaced by arrays that
// are not. The host reports a failed allocation by an exception of its own
// (MATLAB ends the call itself): whatever it throws here means the result's
// memory could not be had.
kelmora::CreateResult hostResult(mxArray* plhs[]) {
    return [plhs](std::int64_t order, std::int64_t m) {
        try {
            mxArray* z = mxCreateSparse(static_cast<mwSize>(order), static_cast<mwSize>(order), 1, mxREAL);
            if (!z) throw std::bad_alloc();
            plhs[0] = z;
            if (m > 1) {
                mxFree(mxGetIr(z));
                mxSetIr(z, nullptr);
                mxFree(mxGetPr(z));
                mxSetPr(z, nullptr);
                mxSetIr(z, reinterpret_cast<mwIndex*>(resultArray<std::int64_t>(m)));
                mxSetPr(z, resultArray<double>(m));
                mxSetNzmax(z, static_cast<mwSize>(m));
                if (!mxGetIr(z) || !mxGetPr(z)) throw std::bad_alloc();
            }
        } catch (...) {
            throw ResultOutOfMemory{order, m};
        }
        auto* z = plhs[0];
        return kelmora::ResultColumns{
            std::span(reinterpret_cast<std::int64_t*>(mxGetJc(z)), static_cast<std::size_t>(order + 1)),
            std::span(reinterpret_cast<std::int64_t*>(mxGetIr(z)), static_cast<std::size_t>(m)),
            std::span(mxGetPr(z), static_cast<std::size_t>(m))};
    };
}

// The identifier and message of the exception in flight, from a call on a
// factor of order n; one that is none of the driver's leaves as it came.
void describeFailure(std::int64_t n, ErrorText& error) {
    try {
        throw;
    } catch (const ResultOutOfMemory& result) {
        describeResultOutOfMemory(result, error);
    } catch (const kelmora::Interrupted&) {
        error.id = "kelmoraSel:interrupted";
        std::snprintf(error.text, sizeof error.text, "interrupted");
    } catch (const std::invalid_argument& e) {
        error.id = rhsId;
        std::snprintf(error.text, sizeof error.text, "%s", e.what());
    } catch (const std::length_error& e) {
        error.id = rhsId;
        std::snprintf(error.text, sizeof error.text, "%s", e.what());
    } catch (const kelmora::OutOfMemoryWithBitmap&) {
        describeOutOfMemory(true, n, error);
    } catch (const std::bad_alloc&) {
        describeOutOfMemory(false, n, error);
    } catch (const std::exception& e) {
        error.id = "MATLAB:kelmoraPick:internal";
        std::snprintf(error.text, sizeof error.text, "Internal error: %s", e.what());
    }
}

// Runs the driver over MATLAB's arrays; every C++ object of the call lives and
// dies in here. On failure `error` holds the identifier and message, and no
// result is left in plhs[0].
// With `cost`, only the symbolic phase runs, and the output is [entries, terms].
void runCall(mxArray* plhs[], int nrhs, const mxArray* prhs[], bool cost, ErrorText& error) {
    const kelmora::CompressedColumns factor = factorView(prhs[0]);
    std::int64_t pairCount = 0;
    const double* pairs = nullptr;
    if (nrhs >= 2 && hasTwoColumns(prhs[1])) {
        pairCount = static_cast<std::int64_t>(mxGetM(prhs[1]));
        pairs = mxGetPr(prhs[1]);
    }
    const std::span<const double> pairValues(pairs, static_cast<std::size_t>(2 * pairCount));
    kelmora::CallOptions options;
    if (!callOptions(nrhs, prhs, options, error)) return;
    try {
        if (cost) {
            const kelmora::SelectedInverseCost c = kelmora::selectedInverseCost(factor, pairValues, pairCount, options);
            plhs[0] = mxCreateDoubleMatrix(1, 2, mxREAL);
            mxGetPr(plhs[0])[0] = static_cast<double>(c.entries);
            mxGetPr(plhs[0])[1] = c.terms;
            return;
        }
        kelmora::runSelectedInverse(factor, pairValues, pairCount, options, hostResult(plhs));
        return;
    } catch (...) {
        describeFailure(factor.n, error);
    }
    if (plhs[0]) {
        mxDestroyArray(plhs[0]);
        plhs[0] = nullptr;
    }
}

// Whether `a` is the leading string `word` of a request such as
// kelmoraSel('cost', ...).
bool isRequest(const mxArray* a, const char* word) {
    char text[8];
    return mxIsChar(a) && mxGetString(a, text, sizeof text) == 0 && std::strcmp(text, word) == 0;
}

// kelmoraSel('version'): the module's version as a string, and nothing else.
void answerVersion(int nlhs, mxArray* plhs[], int nrhs) {
    if (nrhs != 1) mexErrMsgIdAndTxt(rhsId, "kelmoraSel('version') takes no other input.");
    if (nlhs > 1) mexErrMsgIdAndTxt(lhsId, "One output argument is expected.");
    // The view is of a string literal, so its text ends in a null character.
    plhs[0] = mxCreateString(kelmora::version.data());
}

}  // namespace

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nrhs >= 1 && isRequest(prhs[0], "version")) return answerVersion(nlhs, plhs, nrhs);
    const bool cost = nrhs >= 1 && isRequest(prhs[0], "cost");
    if (cost) {
        ++prhs;
        --nrhs;
    }
    checkArguments(nlhs, nrhs, prhs);
    ErrorText error;
    runCall(plhs, nrhs, prhs, cost, error);
    if (error.id) mexErrMsgIdAndTxt(error.id, "%s", error.text);
}
