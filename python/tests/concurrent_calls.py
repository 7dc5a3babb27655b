"""The package's calls from several Python threads at once: every result must
have the bits of the same call made alone.

    python concurrent_calls.py THREADS CALLS

Each thread makes CALLS calls, of selected_inverse_of_spd,
combination_variances and a factor's constrained_diag in turn, on matrices that
differ from thread to thread. Run it with a BLAS that is not safe to call from
two threads at once (Debian's serial OpenBLAS) first on the library path:
neither CHOLMOD's calls into it nor the dense and triangular solves that NumPy
and SciPy make for constrained_diag may overlap. Prints how many calls agreed;
exits 1 when one did not.
"""

import sys
import threading

import numpy as np
import scipy.sparse as sp

import kelmorasel


def gmrf(k, shift):
    """A 2-D grid GMRF precision of order k*k, shifted on the diagonal."""
    path = sp.diags([-np.ones(k - 1), 2 * np.ones(k), -np.ones(k - 1)], [-1, 0, 1])
    eye = sp.eye(k)
    return sp.csc_array(sp.kron(path, eye) + sp.kron(eye, path) + shift * sp.eye(k * k))


def calls(k):
    """The three calls on the matrices of thread k, as functions of nothing."""
    A = gmrf(100, 0.01 * (k + 1))
    n = A.shape[0]
    rng = np.random.default_rng(k)
    B = sp.csr_array((np.ones(300), (np.arange(300), rng.integers(0, n, 300))), shape=(300, n))
    # Many constraints on a smaller matrix: the dense solves take long enough
    # to meet the other threads' factorizations, the triangular ones (a Python
    # loop over the rows) not too long.
    A2 = gmrf(40, 0.01 * (k + 1))
    C = sp.csr_array(rng.standard_normal((200, A2.shape[0])))
    return [lambda: kelmorasel.selected_inverse_of_spd(A, output="diag"),
            lambda: kelmorasel.combination_variances(A, B),
            lambda: kelmorasel.factorize(A2).constrained_diag(C)]


def main(threads, count):
    work = [calls(k) for k in range(threads)]
    alone = [[call().view(np.uint64) for call in mine] for mine in work]
    failures = []

    def run(k):
        for c in range(count):
            which = c % len(work[k])
            try:
                got = work[k][which]().view(np.uint64)
                if not np.array_equal(got, alone[k][which]):
                    failures.append(f"thread {k}, call {c}: {np.count_nonzero(got != alone[k][which])} entries differ")
            except Exception as e:  # a spurious refusal is a failure too
                failures.append(f"thread {k}, call {c}: {type(e).__name__}: {e}")

    pool = [threading.Thread(target=run, args=(k,)) for k in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    total = threads * count
    print(f"{total - len(failures)} of {total} calls on {threads} threads gave the bits of the call made alone")
    for f in failures[:10]:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]), int(sys.argv[2])))
