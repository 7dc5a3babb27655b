"""Selected inversion of sparse symmetric positive definite matrices.

Entries of Z = inv(A) for a large sparse SPD matrix A = L @ L.T, computed from
its sparse lower Cholesky factor L by the Takahashi recursion, without forming
inv(A): the marginal variances of a Gaussian Markov random field, covariances
in a Kalman smoother, leverages of a least-squares design. Results are exact to
rounding and the same, bit for bit, on every run and every machine.

Functions
---------
selected_inverse
    inv(L @ L.T) on the closed pattern of a factor L you already have.
selected_inverse_of_spd
    Factors A with CHOLMOD and maps the entries back to A's own order.
combination_variances
    diag(B @ inv(A) @ B.T) for a sparse B: observation variances, leverages.
cost
    The closed pattern's size and the recursion's terms, without numeric work.

Everything counts from 0, as Python does: pairs, and positions in messages.
"""

from __future__ import annotations

from typing import Literal, Optional, Union

import numpy as np
import scipy.sparse as sp

from . import _core

__all__ = ["selected_inverse", "selected_inverse_of_spd", "combination_variances", "cost"]

# The version of the compiled core, which every build takes from one file.
__version__: str = _core.__version__

SparseCsc = Union[sp.csc_array, sp.csc_matrix]


def _factor_arrays(L) -> tuple[int, np.ndarray, np.ndarray, np.ndarray]:
    """The factor's order and its arrays as the core reads them, values in place."""
    if not sp.issparse(L) or L.format != "csc":
        raise TypeError(
            "L must be a scipy.sparse CSC matrix or array (csc_matrix, csc_array), "
            f"not {type(L).__name__}{' in ' + L.format + ' format' if sp.issparse(L) else ''}; "
            "convert it with .tocsc()."
        )
    if L.dtype != np.float64:
        raise TypeError(f"L must hold float64 values, not {L.dtype}.")
    if L.indices.dtype not in (np.int32, np.int64) or L.indptr.dtype not in (np.int32, np.int64):
        raise TypeError(f"L's index arrays must be int32 or int64, not {L.indices.dtype}.")
    rows, cols = L.shape
    if rows != cols:
        raise ValueError(f"L must be square, not {rows}-by-{cols}.")
    # Values and rows are read in place, in either index width; only the n + 1
    # column starts are widened.
    data = np.ascontiguousarray(L.data)
    indices = np.ascontiguousarray(L.indices)
    indptr = np.ascontiguousarray(L.indptr, dtype=np.int64)
    return rows, indptr, indices, data


def _as_pairs(pairs) -> np.ndarray:
    """The pairs as a (k, 2) integer array, k = 0 for None or an empty array."""
    if pairs is None:
        return np.zeros((0, 2), dtype=np.int64)
    pairs = np.asarray(pairs)
    if pairs.size == 0:
        return np.zeros((0, 2), dtype=np.int64)
    if pairs.dtype.kind not in "iu":
        raise TypeError(f"pairs must be an integer array of (row, column) pairs, not {pairs.dtype}.")
    if pairs.ndim != 2 or pairs.shape[1] != 2:
        raise ValueError(f"pairs must be a (k, 2) array of (row, column) pairs, not of shape {pairs.shape}.")
    return pairs


def _pair_values(pairs) -> np.ndarray:
    """The pairs as the core takes them: rows first, then columns, as float64."""
    pairs = _as_pairs(pairs)
    return np.concatenate([pairs[:, 0], pairs[:, 1]]).astype(np.float64)


def _strategy(strategy: Optional[float]) -> Optional[float]:
    return None if strategy is None else float(strategy)


def _threads(threads) -> int:
    """The thread count as an int (None: the calling thread alone); its range is the module's to check."""
    if threads is None:
        return 1
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)):
        raise TypeError(f"threads must be an integer, not {type(threads).__name__}")
    return min(max(int(threads), -2**31), 2**31 - 1)


def _wrap(indptr: np.ndarray, indices: np.ndarray, data: np.ndarray, n: int, like_matrix: bool) -> SparseCsc:
    """A CSC result over the arrays the core created, without copying them."""
    z = sp.csc_matrix((n, n)) if like_matrix else sp.csc_array((n, n))
    z.data, z.indices, z.indptr = data, indices, indptr
    z.has_sorted_indices = True
    return z


def _is_matrix(L) -> bool:
    """Whether L is of SciPy's matrix kind rather than its array kind (which derives from it in older SciPy)."""
    return not type(L).__name__.endswith("_array")


def selected_inverse(
    L: SparseCsc, pairs=None, *, strategy: Optional[float] = None, threads: Optional[int] = None
) -> SparseCsc:
    """The lower triangle of inv(L @ L.T) on the closed pattern of L.

    Parameters
    ----------
    L : scipy.sparse.csc_array or csc_matrix, float64, n-by-n
        The sparse lower Cholesky factor of A = L @ L.T: lower triangular,
        every column storing its diagonal first and its rows ascending, with
        int32 or int64 indices. Its values and row indices are read in
        place, never copied.
        A factor with a zero on its diagonal is accepted and gives IEEE
        infinities and NaN. Never pass the unit-lower factor of an LDL.T
        factorization: it cannot be told from a Cholesky factor, and the
        result would be the inverse of L1 @ L1.T instead of A's.
    pairs : (k, 2) integer array, optional
        Further (row, column) positions of inv(A) to compute, counted from 0.
        A pair above the diagonal is taken as its mirror below it; repeats
        and positions already in L add nothing.
    strategy : float, optional
        How the pattern is closed; the result is the same either way. None or
        > 0: a triangle bitmap of n(n+1)/16 bytes (column lists when it cannot
        be had); <= 0: column lists, whose memory grows with the pattern only.
    threads : int, optional
        Threads that compute the numbers, this one among them: None (the
        default) or 1 runs on the calling thread alone, 0 on one thread per
        CPU that the process may run on (its affinity, as taskset or
        os.sched_setaffinity set it), at most 1024; a count above those CPUs
        is cut to them. The result is the same, bit for bit,
        for every count; a small problem runs on the calling thread alone.

    Returns
    -------
    Z : scipy.sparse.csc_array (csc_matrix when L is one), n-by-n
        The lower triangle of inv(A) on the closed pattern: every position of
        L, every pair, and every position the recursion needs for them. For
        i < j, inv(A)[i, j] is Z[j, i]. Positions outside the pattern are not
        computed and read as 0. The same bits as kelmoraSel's MEX module for
        the same L and pairs.

    Raises
    ------
    TypeError
        L is not a CSC sparse matrix of float64, or pairs or threads are not
        integers.
    ValueError
        L or the pairs break the requirements; the message says what and
        where, counting from 0.
    MemoryError
        Memory runs out.

    Notes
    -----
    The computation runs without the GIL.

    Examples
    --------
    >>> import scipy.sparse as sp, kelmorasel
    >>> L = sp.csc_array([[2.0, 0.0], [1.0, 1.0]])
    >>> kelmorasel.selected_inverse(L).toarray()  # inv([[4, 2], [2, 2]]), lower
    array([[ 0.5,  0. ],
           [-0.5,  1. ]])
    """
    n, indptr, indices, data = _factor_arrays(L)
    result = _core.selected_inverse(n, indptr, indices, data, _pair_values(pairs), _strategy(strategy),
                                    _threads(threads))
    return _wrap(*result, n, _is_matrix(L))


def cost(L: SparseCsc, pairs=None, *, strategy: Optional[float] = None) -> tuple[int, float]:
    """The size of the work of ``selected_inverse(L, pairs)``, without numeric work.

    Parameters
    ----------
    L, pairs, strategy
        As for `selected_inverse`.

    Returns
    -------
    entries : int
        The closed pattern's entry count: the result's nnz.
    terms : float
        The recursion's multiply-subtract terms, which the time grows with.
        Far-apart pairs add fill: compare with pairs of solves with L.
    """
    n, indptr, indices, data = _factor_arrays(L)
    entries, terms = _core.cost(n, indptr, indices, data, _pair_values(pairs), _strategy(strategy))
    return int(entries), float(terms)


def _check_real(dtype: np.dtype, name: str) -> None:
    if dtype.kind == "c":
        raise TypeError(f"{name} must be real, not complex ({dtype}).")
    if dtype.kind not in "fiub":
        raise TypeError(f"{name} must hold real numbers, not {dtype}.")


def _dense_real(M, name: str) -> np.ndarray:
    """A dense M as a 2-D array of real numbers, checked before SciPy takes it."""
    M = np.asarray(M)
    _check_real(M.dtype, name)
    if M.ndim != 2:
        raise ValueError(f"{name} must be 2-D, not of {M.ndim} dimensions.")
    return M


def _check_compressed(M, name: str) -> int:
    """M's CSC or CSR arrays checked as SciPy's constructors do not check them; returns the entry count.

    SciPy's own routines (conversion, sum_duplicates, sort_indices) and the
    extension trust these arrays and write out of bounds when they lie.
    """
    by_columns = M.format == "csc"
    major, minor = (M.shape[1], M.shape[0]) if by_columns else M.shape
    lines, within = ("column", "row") if by_columns else ("row", "column")
    indptr, indices = np.asarray(M.indptr), np.asarray(M.indices)
    for what, array in (("indptr", indptr), ("indices", indices)):
        if array.dtype.kind not in "iu" or array.ndim != 1:
            raise TypeError(
                f"{name}'s {what} must be a 1-D integer array, not {array.dtype} of {array.ndim} dimensions.")
    if indptr.size != major + 1:
        raise ValueError(
            f"{name}'s indptr has {indptr.size} entries; expected {major + 1}, one more than its {major} {lines}s.")
    starts = indptr.astype(np.int64)
    if starts[0] != 0:
        raise ValueError(f"{name}'s indptr starts at {starts[0]}; expected 0.")
    decreasing = np.flatnonzero(np.diff(starts) < 0)
    if decreasing.size:
        k = int(decreasing[0])
        raise ValueError(f"{name}'s indptr decreases after {lines} {k} ({starts[k]}, then {starts[k + 1]}); "
                         "expected nondecreasing offsets.")
    nnz = int(starts[-1])
    if nnz > indices.size or nnz > np.asarray(M.data).size:
        raise ValueError(f"{name}'s indptr ends at {nnz}, past its {indices.size} indices or "
                         f"{np.asarray(M.data).size} values.")
    outside = np.flatnonzero((indices[:nnz] < 0) | (indices[:nnz] >= minor))
    if outside.size:
        k = int(outside[0])
        line = int(np.searchsorted(starts, k, side="right")) - 1
        raise ValueError(f"{lines.capitalize()} {line} of {name} stores {within} {indices[k]}, outside 0..{minor - 1}.")
    return nnz


def _check_coordinates(M, name: str) -> None:
    """M's COO arrays: as many rows and columns as values, each within the shape."""
    row, col, data = np.asarray(M.row), np.asarray(M.col), np.asarray(M.data)
    if not (row.shape == col.shape == data.shape and row.ndim == 1):
        raise ValueError(f"{name}'s row, col and data arrays differ in length ({row.size}, {col.size}, {data.size}).")
    for what, index, limit in (("row", row, M.shape[0]), ("column", col, M.shape[1])):
        outside = np.flatnonzero((index < 0) | (index >= limit))
        if outside.size:
            k = int(outside[0])
            raise ValueError(f"Entry {k} of {name} has {what} {index[k]}, outside 0..{limit - 1}.")


def _checked_sparse(M, name: str) -> sp.csc_array:
    """M (sparse, or dense and 2-D) as a float64 CSC array with sorted indices and no repeats, once every
    array of it is checked.

    Real and finite values only: a NaN or an infinity is refused with where it is.
    """
    if not sp.issparse(M):
        M = sp.csc_array(_dense_real(M, name))
    _check_real(M.dtype, name)
    if M.format in ("csc", "csr"):
        _check_compressed(M, name)
        if M.indices.dtype not in (np.int32, np.int64) or M.indptr.dtype not in (np.int32, np.int64):
            M = M.copy()
            M.indices, M.indptr = M.indices.astype(np.int64), M.indptr.astype(np.int64)
    elif M.format == "coo":
        _check_coordinates(M, name)
    elif M.format == "bsr":
        M.check_format(full_check=True)
    M = sp.csc_array(M, dtype=np.float64)
    if not M.has_canonical_format:
        M = M.copy()
        M.sum_duplicates()
    bad = np.flatnonzero(~np.isfinite(M.data))
    if bad.size:
        k = int(bad[0])
        column = int(np.searchsorted(M.indptr, k, side="right")) - 1
        raise ValueError(f"{name} has a non-finite entry, {M.data[k]}, at row {M.indices[k]}, column {column}; "
                         "expected finite values.")
    return M


def _spd_lower(A) -> sp.csc_array:
    """A's lower triangle as a sorted float64 CSC array with int64 indices, once A is checked."""
    A = _checked_sparse(A, "A")
    rows, cols = A.shape
    if rows != cols or rows == 0:
        raise ValueError(f"A must be a nonempty square matrix, not {rows}-by-{cols}.")
    index = np.int32 if A.indices.dtype == np.int32 and A.indptr.dtype == np.int32 else np.int64
    asymmetry, scale, indptr, indices, data = _core.symmetric_lower(
        rows,
        np.ascontiguousarray(A.indptr, dtype=index),
        np.ascontiguousarray(A.indices, dtype=index),
        np.ascontiguousarray(A.data),
    )
    if not asymmetry <= 1e-12 * scale:
        raise ValueError(f"A is not symmetric: the 1-norm of A - A.T is {asymmetry:g}, of A {scale:g}.")
    return _wrap(indptr, indices, data, rows, False)


_ORDERINGS = ("amd", "metis", "natural")


def _check_ordering(ordering: str) -> None:
    if ordering not in _ORDERINGS:
        raise ValueError(f"ordering must be one of {', '.join(_ORDERINGS)}, not {ordering!r}.")


def _factor(lower: sp.csc_array, ordering: str, given: Optional[np.ndarray] = None):
    n = lower.shape[0]
    indptr, indices, data, p = _core.cholesky(n, lower.indptr, lower.indices, lower.data, ordering, given)
    L = _wrap(indptr, indices, data, n, False)
    return L, p


def _zero_based_pairs(pairs, n: int) -> np.ndarray:
    pairs = _as_pairs(pairs)
    if pairs.size and (pairs.min() < 0 or pairs.max() >= n):
        raise ValueError(f"every position in pairs must lie in 0..{n - 1}.")
    return pairs.astype(np.int64)


def _values_at(Zp: sp.csc_array, rows: np.ndarray, cols: np.ndarray) -> np.ndarray:
    """Zp[max, min] for each pair of positions of the permuted result's lower triangle."""
    n = Zp.shape[0]
    r = np.maximum(rows, cols)
    c = np.minimum(rows, cols)
    keys = np.repeat(np.arange(n, dtype=np.int64), np.diff(Zp.indptr)) * n + Zp.indices
    wanted = c * n + r
    at = np.searchsorted(keys, wanted)
    found = (at < keys.size) & (keys[np.minimum(at, keys.size - 1)] == wanted)
    return np.where(found, Zp.data[np.minimum(at, keys.size - 1)], 0.0)


def selected_inverse_of_spd(
    A,
    pairs=None,
    *,
    output: Literal["pattern", "diag", "pairs"] = "pattern",
    ordering: Literal["amd", "metis", "natural"] = "amd",
    strategy: Optional[float] = None,
    threads: Optional[int] = None,
) -> Union[sp.csc_array, np.ndarray]:
    """Entries of inv(A) for a sparse SPD matrix A, in A's own order.

    Factors A with CHOLMOD under a fill-reducing ordering, runs the selected
    inversion on the factor and maps every result back to A's order.

    Parameters
    ----------
    A : scipy.sparse matrix or array, n-by-n
        Symmetric to rounding (relative 1e-12 in the 1-norm; the lower
        triangle is used) and positive definite.
    pairs : (k, 2) integer array, optional
        (row, column) positions of inv(A), counted from 0.
    output : {"pattern", "diag", "pairs"}
        "pattern": the lower triangle of inv(A) on the closed pattern mapped
        back, as a csc_array (entries that the ordering moves above the
        diagonal are mirrored below it); "diag": diag(inv(A)) as a 1-D
        ndarray; "pairs": inv(A)[i, j] for each pair, a 1-D ndarray.
    ordering : {"amd", "metis", "natural"}
        The fill-reducing ordering of the factorization.
    strategy, threads : optional
        As for `selected_inverse`.

    Returns
    -------
    Z : scipy.sparse.csc_array or numpy.ndarray
        As `output` says.

    Raises
    ------
    ValueError
        A is not square, not symmetric to rounding, or not positive definite
        (the message says which), or an argument is out of range.
    MemoryError
        Memory runs out.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp, kelmorasel
    >>> A = sp.csc_array([[4.0, 2.0], [2.0, 5.0]])
    >>> kelmorasel.selected_inverse_of_spd(A, output="diag")
    array([0.3125, 0.25  ])
    """
    if output not in ("pattern", "diag", "pairs"):
        raise ValueError(f"output must be 'pattern', 'diag' or 'pairs', not {output!r}.")
    _check_ordering(ordering)
    lower = _spd_lower(A)
    n = lower.shape[0]
    P = _zero_based_pairs(pairs, n)
    if output == "pairs" and pairs is None:
        raise ValueError("output='pairs' needs the pairs.")
    L, p = _factor(lower, ordering)
    q = np.empty(n, dtype=np.int64)
    q[p] = np.arange(n, dtype=np.int64)
    Pq = q[P]
    Zp = selected_inverse(L, Pq, strategy=strategy, threads=threads)
    if output == "diag":
        v = np.empty(n)
        v[p] = Zp.data[Zp.indptr[:-1]]
        return v
    if output == "pairs":
        return _values_at(Zp, Pq[:, 0], Pq[:, 1])
    cols = np.repeat(np.arange(n, dtype=np.int64), np.diff(Zp.indptr))
    r, c = p[Zp.indices], p[cols]
    return sp.csc_array((Zp.data, (np.maximum(r, c), np.minimum(r, c))), shape=(n, n))


def combination_variances(
    A,
    B,
    *,
    ordering: Literal["amd", "metis", "natural"] = "amd",
    strategy: Optional[float] = None,
    threads: Optional[int] = None,
) -> np.ndarray:
    """diag(B @ inv(A) @ B.T) for a sparse SPD A and a sparse B with n columns.

    The variances of the linear combinations B @ x of a Gaussian x with
    precision A: observation variances of a GMRF, or, with A = X.T @ X and
    B = X, the leverages of a least-squares design X. They need inv(A) on the
    pattern of B.T @ B, not only on the factor's pattern: positions never
    computed would read as 0 and give a wrong answer. So the ordering is taken
    on the pattern of A + B.T @ B, so that the closure adds little, and exactly
    the positions of B.T @ B are requested.

    Parameters
    ----------
    A : scipy.sparse matrix or array, n-by-n, symmetric positive definite
    B : scipy.sparse matrix or array (or dense), k-by-n
    ordering : {"amd", "metis", "natural"}
    strategy, threads : optional
        As for `selected_inverse`.

    Returns
    -------
    v : numpy.ndarray of k values
        Equal to rounding to the dense ``np.diag(B @ np.linalg.inv(A) @ B.T)``.

    Examples
    --------
    Leverages of a design X:

    >>> import numpy as np, scipy.sparse as sp, kelmorasel
    >>> X = sp.csc_array(np.array([[1.0, 0.0], [1.0, 1.0], [1.0, 2.0]]))
    >>> np.round(kelmorasel.combination_variances(X.T @ X, X), 6)
    array([0.833333, 0.333333, 0.833333])
    """
    _check_ordering(ordering)
    lower = _spd_lower(A)
    n = lower.shape[0]
    B = sp.csr_array(_checked_sparse(B, "B"))
    if B.shape[1] != n:
        raise ValueError(f"B must have n = {n} columns, not {B.shape[1]}.")
    pattern = B.copy()
    pattern.data = np.ones_like(pattern.data)
    gram = sp.csc_array(pattern.T @ pattern)
    if ordering == "natural":
        p = np.arange(n, dtype=np.int64)
    else:
        joint = sp.tril(abs(lower) + gram, format="csc")
        joint.sort_indices()
        p = _core.fill_reducing_ordering(
            n, joint.indptr.astype(np.int64), joint.indices.astype(np.int64), ordering
        )
    L, p = _factor(lower, ordering, np.ascontiguousarray(p, dtype=np.int64))
    q = np.empty(n, dtype=np.int64)
    q[p] = np.arange(n, dtype=np.int64)
    wanted = sp.tril(gram, format="coo")
    i, j = wanted.row.astype(np.int64), wanted.col.astype(np.int64)
    Zp = selected_inverse(L, np.column_stack([q[i], q[j]]), strategy=strategy, threads=threads)
    values = _values_at(Zp, q[i], q[j])
    S = sp.csr_array((values, (i, j)), shape=(n, n))
    S = S + sp.tril(S, k=-1, format="csr").T
    return np.asarray((B @ S).multiply(B).sum(axis=1)).ravel()
