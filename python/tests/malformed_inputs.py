"""Random malformed SciPy inputs to every entry point: each call must raise
TypeError, ValueError or MemoryError, or succeed; never crash the interpreter.

    python malformed_inputs.py CASES SEED

SciPy's constructors leave index arrays unchecked, and a caller may replace a
matrix's arrays after constructing it; such arrays are what this feeds in:
indices past the shape or negative, offsets that decrease, wrap or run past
the arrays, arrays of the wrong length or type, and values that are complex,
NaN or infinite. Prints the count of cases and how they ended.
"""

import sys
from collections import Counter

import numpy as np
import scipy.sparse as sp

import kelmorasel


def random_index_array(rng, size, limit):
    """Mostly valid indices, with some far outside 0..limit-1."""
    a = rng.integers(0, max(limit, 1), size=size)
    if rng.random() < 0.5 and size:
        k = rng.integers(0, size)
        a[k] = rng.choice([-1, -7, limit, limit + 1, 10**6, 2**31 - 1, -(2**31)])
    dtype = rng.choice([np.int32, np.int64, np.uint32, np.int16, np.float64])
    return a.astype(dtype) if dtype is not np.uint32 else np.abs(a).astype(dtype)


def random_offsets(rng, major, nnz):
    """Offsets of a compressed array: sorted, or decreasing, wrapped, short, long or past the end."""
    p = np.sort(rng.integers(0, nnz + 1, size=major + 1))
    p[0], p[-1] = 0, nnz
    kind = rng.integers(0, 7)
    if kind == 1 and major > 1:
        p[rng.integers(1, major)] = nnz + rng.integers(1, 5)
    elif kind == 2:
        p = p[::-1].copy()
    elif kind == 3:
        p[-1] = nnz + rng.integers(1, 10)
    elif kind == 4:
        p = p[:-1]
    elif kind == 5:
        p = np.append(p, nnz)
    elif kind == 6:
        p[0] = rng.choice([-1, 1, 2**31 - 1])
    return p.astype(rng.choice([np.int32, np.int64]))


def random_values(rng, size):
    v = rng.standard_normal(size) + 4.0
    choice = rng.integers(0, 6)
    if choice == 1 and size:
        v[rng.integers(0, size)] = rng.choice([np.nan, np.inf, -np.inf])
    elif choice == 2:
        return v + 1j * rng.standard_normal(size)
    elif choice == 3:
        return v.astype(np.float32)
    return v


def random_matrix(rng):
    """A small matrix in CSC, CSR or COO whose arrays were replaced after construction."""
    n = int(rng.integers(1, 7))
    cols = n if rng.random() < 0.8 else int(rng.integers(1, 7))
    nnz = int(rng.integers(0, 2 * n + 2))
    fmt = rng.choice(["csc", "csr", "coo", "dense-ok"])
    if fmt == "dense-ok":
        a = sp.random(n, cols, density=0.5, random_state=int(rng.integers(0, 2**31))) + 4 * sp.eye(n, cols)
        return sp.csc_array(a + a.T if n == cols else a)
    M = (sp.csc_array if fmt == "csc" else sp.csr_array if fmt == "csr" else sp.coo_array)((n, cols))
    if fmt == "coo":
        M.row = random_index_array(rng, nnz, n)
        M.col = random_index_array(rng, nnz if rng.random() < 0.9 else nnz + 1, cols)
    else:
        major, minor = (cols, n) if fmt == "csc" else (n, cols)
        M.indptr = random_offsets(rng, major, nnz)
        M.indices = random_index_array(rng, nnz if rng.random() < 0.9 else max(nnz - 1, 0), minor)
    M.data = random_values(rng, nnz)
    return M


def one_case(rng):
    A = random_matrix(rng)
    call = rng.integers(0, 5)
    if call == 0:
        kelmorasel.selected_inverse_of_spd(A, output=rng.choice(["pattern", "diag"]))
    elif call == 1:
        kelmorasel.combination_variances(A, random_matrix(rng))
    elif call == 2:
        kelmorasel.combination_variances(4 * sp.eye(A.shape[1], format="csc"), A)
    elif call == 3:
        kelmorasel.selected_inverse(A)
    else:
        kelmorasel.cost(A)


def main(cases, seed):
    rng = np.random.default_rng(seed)
    ends = Counter()
    for _ in range(cases):
        try:
            one_case(rng)
            ends["returned"] += 1
        except (TypeError, ValueError, MemoryError) as e:
            ends[type(e).__name__] += 1
    print(f"{cases} malformed cases: " + ", ".join(f"{k} {v}" for k, v in sorted(ends.items())))


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]))
