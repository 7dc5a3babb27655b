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
factorize
    A factor object for loops over matrices of one pattern: refactor, logdet,
    diag, pairs, pattern, combinations, blocks, constrained_diag, trace, cost,
    with the pattern's work done once.

Everything counts from 0, as Python does: pairs, and positions in messages.
"""

from __future__ import annotations

from typing import Literal, Optional, Union

import threading
from collections import OrderedDict

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

from . import _core

__all__ = ["selected_inverse", "selected_inverse_of_spd", "combination_variances", "cost", "factorize", "Factor"]

# The version of the compiled core, which every build takes from one file.
__version__: str = _core.__version__

SparseCsc = Union[sp.csc_array, sp.csc_matrix]

# The BLAS behind CHOLMOD, NumPy and SciPy may not be safe from two threads at
# once (Debian's serial OpenBLAS is not: overlapping calls give wrong factors,
# wrong solves and spurious failures). Every step of this package that reaches
# it holds this lock: CHOLMOD's numeric factorization (which the extension also
# serializes with its other CHOLMOD calls, without the GIL) and the dense and
# triangular solves of constrained_diag. The selected inversion reaches none
# and runs outside it. A factor's own lock may be held when it is taken, never
# the other way round.
_BLAS_LOCK = threading.Lock()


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
    """The thread count as an int (None: the calling thread alone); its range is the module's to check,
    given the count as written when it does not fit an int."""
    if threads is None:
        return 1
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)):
        raise TypeError(f"threads must be an integer, not {type(threads).__name__}")
    threads = int(threads)
    if not -2**31 <= threads < 2**31:
        _core.refuse_thread_count(str(threads))
    return threads


def _arithmetic(arithmetic) -> str:
    """The arithmetic's name, once checked: "exact" or "scaled"."""
    if not isinstance(arithmetic, str):
        raise TypeError(f"arithmetic must be 'exact' or 'scaled', not {type(arithmetic).__name__}")
    if arithmetic not in ("exact", "scaled"):
        raise ValueError(f"arithmetic must be 'exact' or 'scaled', not {arithmetic!r}.")
    return arithmetic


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
    L: SparseCsc,
    pairs=None,
    *,
    strategy: Optional[float] = None,
    threads: Optional[int] = None,
    arithmetic: Literal["exact", "scaled"] = "exact",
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
    arithmetic : {"exact", "scaled"}
        How each term of the recursion rounds. "exact" (the default):
        (Z[g, r] * L[g, i]) * (1 / L[i, i]), two rounded multiplies.
        "scaled": Z[g, r] * (L[g, i] * (1 / L[i, i])), L's entry scaled by
        its column's reciprocal diagonal first: one rounded multiply per term,
        faster where dense supernodes dominate (large 3-D problems), as
        accurate, with bits of its own. Either gives the same bits on every
        thread count and machine.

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
        L is not a CSC sparse matrix of float64, pairs or threads are not
        integers, or arithmetic is not a str.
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
                                    _threads(threads), _arithmetic(arithmetic))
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
    return _symmetric_lower(A, "A")


_ORDERINGS = ("amd", "metis", "natural")


def _check_ordering(ordering: str) -> None:
    if ordering not in _ORDERINGS:
        raise ValueError(f"ordering must be one of {', '.join(_ORDERINGS)}, not {ordering!r}.")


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
    arithmetic: Literal["exact", "scaled"] = "exact",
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
    strategy, threads, arithmetic : optional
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
    if output == "pairs" and pairs is None:
        raise ValueError("output='pairs' needs the pairs.")
    lower = _spd_lower(A)
    P = _zero_based_pairs(pairs, lower.shape[0])
    F = Factor._of_lower(lower, ordering, None, strategy, threads, arithmetic)
    if output == "diag":
        return F.diag()
    if output == "pairs":
        return F.pairs(P)
    return F._pattern_with(P)


def combination_variances(
    A,
    B,
    *,
    ordering: Literal["amd", "metis", "natural"] = "amd",
    strategy: Optional[float] = None,
    threads: Optional[int] = None,
    arithmetic: Literal["exact", "scaled"] = "exact",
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
    strategy, threads, arithmetic : optional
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
    B = _checked_combinations(B, n)
    if ordering == "natural":
        p = np.arange(n, dtype=np.int64)
    else:
        joint = sp.tril(abs(lower) + _gram_pattern(B), format="csc")
        joint.sort_indices()
        p = _core.fill_reducing_ordering(
            n, joint.indptr.astype(np.int64), joint.indices.astype(np.int64), ordering
        )
    return Factor._of_lower(lower, "given", np.ascontiguousarray(p, dtype=np.int64), strategy, threads,
                            arithmetic)._combinations(B)


def _checked_combinations(B, n: int) -> sp.csr_array:
    B = sp.csr_array(_checked_sparse(B, "B"))
    if B.shape[1] != n:
        raise ValueError(f"B must have n = {n} columns, not {B.shape[1]}.")
    return B


def _gram_pattern(B: sp.csr_array) -> sp.csc_array:
    """The pattern of B.T @ B, as ones."""
    pattern = B.copy()
    pattern.data = np.ones_like(pattern.data)
    return sp.csc_array(pattern.T @ pattern)


def _ordering_of(ordering, n: int) -> tuple[str, Optional[np.ndarray]]:
    """The ordering's name and, for a permutation given as an array, that permutation checked."""
    if isinstance(ordering, str):
        _check_ordering(ordering)
        return ordering, None
    p = np.asarray(ordering)
    if p.dtype.kind not in "iu" or p.ndim != 1:
        raise TypeError("ordering must be 'amd', 'metis', 'natural' or a 1-D integer permutation array.")
    if p.size != n or not np.array_equal(np.sort(p), np.arange(n)):
        raise ValueError(f"ordering must be a permutation of 0..{n - 1}.")
    return "given", np.ascontiguousarray(p, dtype=np.int64)


# Plans a factor object keeps, for as many sets of pairs (the most recent ones).
_KEPT_PLANS = 8


class Factor:
    """The Cholesky factor L @ L.T = A[perm][:, perm] of a sparse SPD matrix A.

    Made by `factorize`. It keeps CHOLMOD's analysis of A's pattern, so that
    `refactor` factors another matrix of that pattern without it, and a plan
    of the selected inversion for each set of pairs asked for (the closed
    pattern, the supernodes, the threads' schedule), so that the next call
    with the same pairs does only the numeric work. Everything it returns is
    in A's own order and counts from 0.

    Calls may come from several threads; each call on one set of pairs waits
    for the one before it.
    """

    def __init__(self, *args, **kwargs):
        raise TypeError("make a Factor with kelmorasel.factorize(A)")

    @classmethod
    def _of_lower(cls, lower: sp.csc_array, ordering: str, given: Optional[np.ndarray], strategy, threads,
                  arithmetic) -> "Factor":
        F = object.__new__(cls)
        F._n = lower.shape[0]
        F._strategy = _strategy(strategy)
        F._threads = _threads(threads)
        F._arithmetic = _arithmetic(arithmetic)
        F._lock = threading.Lock()
        F._plans = OrderedDict()
        with _BLAS_LOCK:
            F._cholesky = _core.analyse(F._n, lower.indptr, lower.indices, lower.data,
                                        "natural" if ordering == "given" and given is None else ordering, given,
                                        F._threads)
        F._take_factor()
        return F

    def _take_factor(self) -> None:
        indptr, indices, data, p = self._cholesky.arrays()
        q = np.empty(self._n, dtype=np.int64)
        q[p] = np.arange(self._n, dtype=np.int64)
        self._L, self._p, self._q = _wrap(indptr, indices, data, self._n, False), p, q

    @property
    def L(self) -> sp.csc_array:
        """The lower Cholesky factor of A[perm][:, perm], a csc_array (new arrays after each refactor)."""
        return self._L

    @property
    def perm(self) -> np.ndarray:
        """The fill-reducing permutation: L @ L.T = A[perm][:, perm]."""
        return self._p

    def refactor(self, A) -> "Factor":
        """Factors A2 of the same pattern as A (stored positions, values free) on the kept analysis.

        Another pattern is a ValueError, a matrix that is not positive
        definite too; either way the factor stays as it was. Returns self.
        """
        lower = _spd_lower(A)
        if lower.shape[0] != self._n:
            raise ValueError(f"A must be {self._n}-by-{self._n} as the factored matrix is, not "
                             f"{lower.shape[0]}-by-{lower.shape[0]}.")
        with self._lock:
            with _BLAS_LOCK:
                self._cholesky.refactor(lower.indptr, lower.indices, lower.data)
            self._take_factor()
        return self

    def logdet(self) -> float:
        """log(det(A)), from the factor's diagonal: 2 * sum(log(diag(L))), without overflow."""
        L = self._L
        return float(2.0 * np.sum(np.log(L.data[L.indptr[:-1]])))

    def _plan(self, Pq: np.ndarray, L: sp.csc_array):
        key = Pq.tobytes()
        with self._lock:
            plan = self._plans.get(key)
            if plan is not None:
                self._plans.move_to_end(key)
                return plan
        plan = _core.plan(self._n, L.indptr, L.indices, L.data,
                          np.concatenate([Pq[:, 0], Pq[:, 1]]).astype(np.float64), self._strategy, self._threads,
                          self._arithmetic)
        with self._lock:
            self._plans[key] = plan
            while len(self._plans) > _KEPT_PLANS:
                self._plans.popitem(last=False)
        return plan

    def _inverse(self, Pq: np.ndarray) -> sp.csc_array:
        """inv(L @ L.T) on the closed pattern of L and the pairs Pq (in the factor's order)."""
        L = self._L
        indptr, indices, data = self._plan(Pq, L).run(self._n, L.indptr, L.indices, L.data)
        return _wrap(indptr, indices, data, self._n, False)

    def _pairs_in_factor_order(self, pairs) -> np.ndarray:
        return self._q[_zero_based_pairs(pairs, self._n)]

    def diag(self) -> np.ndarray:
        """diag(inv(A)): the marginal variances.

        F keeps the inverse on L's pattern that it computes them from for the
        next call, 16 bytes per entry of L, so that a loop of refactors and
        diag() allocates nothing new.
        """
        L = self._L
        d = self._plan(np.zeros((0, 2), dtype=np.int64), L).diagonal(L.data)
        v = np.empty(self._n)
        v[self._p] = d
        return v

    def pairs(self, pairs) -> np.ndarray:
        """inv(A)[i, j] for each (i, j) of a (k, 2) integer array."""
        P = _zero_based_pairs(pairs, self._n)
        return self._values_on(P[:, 0], P[:, 1])

    def pattern(self, pairs=None) -> sp.csc_array:
        """The lower triangle of inv(A) on the closed pattern of L and the pairs, in A's order."""
        return self._pattern_with(_zero_based_pairs(pairs, self._n))

    def _pattern_with(self, P: np.ndarray) -> sp.csc_array:
        Zp = self._inverse(self._q[P])
        cols = np.repeat(np.arange(self._n, dtype=np.int64), np.diff(Zp.indptr))
        r, c = self._p[Zp.indices], self._p[cols]
        return sp.csc_array((Zp.data, (np.maximum(r, c), np.minimum(r, c))), shape=(self._n, self._n))

    def combinations(self, B) -> np.ndarray:
        """diag(B @ inv(A) @ B.T) for a sparse (or dense) B with n columns.

        It needs inv(A) on the pattern of B.T @ B, which it requests; the
        factor's ordering was not chosen for B, so the closure may add fill
        (`combination_variances` orders on A + B.T @ B instead).
        """
        return self._combinations(_checked_combinations(B, self._n))

    def _combinations(self, B: sp.csr_array) -> np.ndarray:
        wanted = sp.tril(_gram_pattern(B), format="coo")
        i, j = wanted.row.astype(np.int64), wanted.col.astype(np.int64)
        values = self._values_on(i, j)
        S = sp.csr_array((values, (i, j)), shape=(self._n, self._n))
        S = S + sp.tril(S, k=-1, format="csr").T
        return np.asarray((B @ S).multiply(B).sum(axis=1)).ravel()

    def _values_on(self, i: np.ndarray, j: np.ndarray) -> np.ndarray:
        """inv(A)[i, j] for positions in A's order, requested as pairs."""
        qi, qj = self._q[i], self._q[j]
        return _values_at(self._inverse(np.column_stack([qi, qj])), qi, qj)

    def trace(self, B) -> float:
        """trace(inv(A) @ B) for a sparse symmetric B of order n: the gradient term tr(inv(Q) dQ/dtheta).

        It needs inv(A) on B's pattern, which it requests; B is symmetric to
        rounding (relative 1e-12 in the 1-norm), its lower triangle is used.
        """
        lower = _symmetric_lower(B, "B")
        if lower.shape[0] != self._n:
            raise ValueError(f"B must be {self._n}-by-{self._n}, not {lower.shape[0]}-by-{lower.shape[1]}.")
        coo = lower.tocoo()
        i, j = coo.row.astype(np.int64), coo.col.astype(np.int64)
        z = self._values_on(i, j)
        weight = np.where(i == j, 1.0, 2.0)
        return float(np.sum(weight * z * coo.data))

    def blocks(self, sizes):
        """The diagonal blocks of inv(A) for consecutive index blocks of the given sizes, from index 0.

        Block b is inv(A)[r][:, r] with r = s[b] + arange(sizes[b]), s the
        sums of the sizes before b. Equal sizes m give an array of shape
        (len(sizes), m, m), unequal ones a list of arrays.
        """
        sizes = np.asarray(sizes)
        if (sizes.ndim != 1 or sizes.size == 0 or sizes.dtype.kind not in "iu" or np.any(sizes < 1)
                or int(np.sum(sizes)) > self._n):
            raise ValueError(f"block sizes must be positive integers adding up to at most n = {self._n}.")
        firsts = np.concatenate([[0], np.cumsum(sizes)[:-1]]).astype(np.int64)
        rows, cols = [], []
        for first, m in zip(firsts, sizes):
            r, c = np.tril_indices(int(m))
            rows.append(first + r)
            cols.append(first + c)
        i, j = np.concatenate(rows), np.concatenate(cols)
        values = self._values_on(i, j)
        parts, at = [], 0
        for m in sizes:
            m = int(m)
            block = np.zeros((m, m))
            r, c = np.tril_indices(m)
            block[r, c] = values[at:at + r.size]
            block[c, r] = values[at:at + r.size]
            parts.append(block)
            at += r.size
        return np.stack(parts) if np.all(sizes == sizes[0]) else parts

    def constrained_diag(self, C) -> np.ndarray:
        """The marginal variances under the linear constraints C @ x = 0 (C k-by-n, full row rank).

        diag(S - W @ inv(C @ W) @ W.T) with S = inv(A) and W = S @ C.T, as for
        an intrinsic GMRF with a sum-to-zero constraint; W by k pairs of
        solves with the factor.
        """
        C = sp.csr_array(_checked_sparse(C, "C"))
        if C.shape[1] != self._n:
            raise ValueError(f"C must have n = {self._n} columns, not {C.shape[1]}.")
        L = sp.csr_array(self._L)
        rhs = C[:, self._p].toarray().T
        with _BLAS_LOCK:
            Y = spla.spsolve_triangular(L, rhs, lower=True)
            Wp = spla.spsolve_triangular(sp.csr_array(self._L.T), Y, lower=False)
            W = np.empty_like(Wp)
            W[self._p] = Wp
            G = C @ W
            G = (G + G.T) / 2
            try:
                R = np.linalg.cholesky(G)
            except np.linalg.LinAlgError:
                R = None
            if R is None or np.linalg.cond(G) * np.finfo(float).eps * G.shape[0] > 1:
                raise ValueError("C must have full row rank; C @ inv(A) @ C.T is singular.")
            V = np.linalg.solve(R, W.T)
        return self.diag() - np.sum(V * V, axis=0)

    def cost(self, pairs=None) -> tuple[int, float]:
        """The entries and terms of the selected inversion with these pairs, as `cost` gives them."""
        plan = self._plan(self._pairs_in_factor_order(pairs), self._L)
        return int(plan.entries), float(plan.terms)


def factorize(
    A,
    *,
    ordering: Union[Literal["amd", "metis", "natural"], np.ndarray] = "amd",
    threads: Optional[int] = None,
    strategy: Optional[float] = None,
    arithmetic: Literal["exact", "scaled"] = "exact",
) -> Factor:
    """Factors a sparse SPD matrix A with CHOLMOD, keeping what its pattern alone decides.

    Parameters
    ----------
    A : scipy.sparse matrix or array, n-by-n
        Symmetric to rounding (relative 1e-12 in the 1-norm; the lower
        triangle is used) and positive definite.
    ordering : {"amd", "metis", "natural"} or 1-D integer array
        The fill-reducing ordering, or a permutation of 0..n-1 to use as it.
    threads, strategy, arithmetic : optional
        As for `selected_inverse`, for every selected inversion on the factor.
        With one thread (the default) CHOLMOD's factorizations run on the
        calling thread alone too; with more, CHOLMOD starts the OpenMP
        threads it starts by itself.

    Returns
    -------
    F : Factor

    Examples
    --------
    A loop over matrices of one pattern, as in INLA-style inference:

    >>> import scipy.sparse as sp, kelmorasel
    >>> Q = lambda t: sp.csc_array([[2.0 + t, -1.0], [-1.0, 2.0 + t]])
    >>> F = kelmorasel.factorize(Q(0.0))
    >>> for t in (0.0, 1.0):
    ...     v = F.refactor(Q(t)).diag()
    >>> v
    array([0.375, 0.375])
    """
    lower = _spd_lower(A)
    name, given = _ordering_of(ordering, lower.shape[0])
    return Factor._of_lower(lower, name, given, strategy, threads, arithmetic)


def _symmetric_lower(M, name: str) -> sp.csc_array:
    """M's lower triangle as a sorted float64 CSC array, once M is checked to be square and symmetric."""
    M = _checked_sparse(M, name)
    rows, cols = M.shape
    if rows != cols or rows == 0:
        raise ValueError(f"{name} must be a nonempty square matrix, not {rows}-by-{cols}.")
    index = np.int32 if M.indices.dtype == np.int32 and M.indptr.dtype == np.int32 else np.int64
    asymmetry, scale, indptr, indices, data = _core.symmetric_lower(
        rows,
        np.ascontiguousarray(M.indptr, dtype=index),
        np.ascontiguousarray(M.indices, dtype=index),
        np.ascontiguousarray(M.data),
    )
    if not asymmetry <= 1e-12 * scale:
        raise ValueError(f"{name} is not symmetric: the 1-norm of {name} - {name}.T is {asymmetry:g}, "
                         f"of {name} {scale:g}.")
    return _wrap(indptr, indices, data, rows, False)
