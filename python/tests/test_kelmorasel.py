"""The Python package against dense inverses, the recorded golden bits of the C++
driver, and every refusal with its exception type."""

import gc
import os
import resource
import signal
import struct
import subprocess
import sys
import time
import tracemalloc
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp

import kelmorasel

GOLDEN = Path(__file__).resolve().parents[2] / "tests" / "data" / "golden"
GOLDEN_SCALED = GOLDEN.parent / "golden_scaled"


def grid_laplacian(nx, ny):
    def path(k):
        return sp.diags([-np.ones(k - 1), 2 * np.ones(k), -np.ones(k - 1)], [-1, 0, 1])

    return sp.csc_array(sp.kron(sp.eye(ny), path(nx)) + sp.kron(path(ny), sp.eye(nx)))


def random_spd(n, density, seed):
    rng = np.random.default_rng(seed)
    B = sp.random(n, n, density=density, random_state=rng, format="csc")
    return sp.csc_array(B @ B.T + sp.eye(n))


def grid_laplacian_3d(m):
    return sp.csc_array(sp.kron(sp.eye(m), grid_laplacian(m, m)) + sp.kron(grid_laplacian(m, 1), sp.eye(m * m)))


# Small supernodes (the 2-D grid, the random matrix) and large ones (the 3-D grid).
MATRICES = {
    "grid": grid_laplacian(13, 11),
    "random": random_spd(150, 0.02, 3),
    "grid 3-D": grid_laplacian_3d(8),
}


@pytest.fixture(params=sorted(MATRICES))
def spd(request):
    A = MATRICES[request.param]
    return A, np.linalg.inv(A.toarray())


def close_to(got, expected, dense):
    return np.max(np.abs(np.asarray(got) - np.asarray(expected))) <= 1e-12 * np.max(np.abs(dense))


def test_every_output_agrees_with_the_dense_inverse(spd):
    A, S = spd
    n = A.shape[0]
    rng = np.random.default_rng(7)
    pairs = rng.integers(0, n, size=(25, 2))
    for ordering in ("amd", "metis", "natural"):
        assert close_to(kelmorasel.selected_inverse_of_spd(A, output="diag", ordering=ordering), np.diag(S), S)
        got = kelmorasel.selected_inverse_of_spd(A, pairs, output="pairs", ordering=ordering)
        assert close_to(got, S[pairs[:, 0], pairs[:, 1]], S)
    Z = kelmorasel.selected_inverse_of_spd(A, pairs)
    assert isinstance(Z, sp.csc_array)
    rows, cols = Z.nonzero()
    assert np.all(rows >= cols)
    assert close_to(Z.toarray()[rows, cols], S[rows, cols], S)
    stored = sp.tril(A).tocoo()
    assert set(zip(stored.row, stored.col)) <= set(zip(rows, cols))


def test_combinations_and_leverages_agree_with_the_dense_expression(spd):
    A, S = spd
    n = A.shape[0]
    rng = np.random.default_rng(5)
    B = sp.random(40, n, density=0.03, random_state=rng, format="csr") + sp.eye(40, n)
    assert close_to(kelmorasel.combination_variances(A, B), np.diag(B @ S @ B.T), S)
    assert close_to(kelmorasel.combination_variances(A, B, ordering="natural"), np.diag(B @ S @ B.T), S)
    X = sp.random(200, 30, density=0.1, random_state=rng, format="csc") + sp.eye(200, 30)
    dense = X.toarray()
    leverages = np.diag(dense @ np.linalg.inv(dense.T @ dense) @ dense.T)
    assert np.max(np.abs(kelmorasel.combination_variances(X.T @ X, X) - leverages)) < 1e-12


def read_golden(path):
    """A recorded case: factor, pairs (1-based) and the driver's result, every double as its bits."""
    tokens = iter(" ".join(l for l in path.read_text().splitlines() if not l.startswith("#")).split())

    def word(expected):
        assert next(tokens) == expected

    def ints(count):
        return np.array([int(next(tokens)) for _ in range(count)], dtype=np.int64)

    def bits(count):
        return np.array([struct.unpack("<d", int(next(tokens), 16).to_bytes(8, "little"))[0] for _ in range(count)])

    def columns(name, n):
        word(name)
        nnz = int(next(tokens))
        return ints(n + 1), ints(nnz), bits(nnz)

    word("n")
    n = int(next(tokens))
    factor = columns("factor", n)
    word("pairs")
    k = int(next(tokens))
    pairs = bits(2 * k)
    result = columns("result", n)
    return n, factor, pairs, result


@pytest.mark.parametrize("path", sorted(GOLDEN.glob("*.txt")), ids=lambda p: p.stem)
def test_same_bits_as_the_recorded_driver_results(path):
    n, (starts, rows, values), pairs, (z_starts, z_rows, z_values) = read_golden(path)
    L = sp.csc_array((values, rows, starts), shape=(n, n))
    k = pairs.size // 2
    zero_based = np.column_stack([pairs[:k], pairs[k:]]).astype(np.int64) - 1
    for strategy in (None, 0):
        Z = kelmorasel.selected_inverse(L, zero_based, strategy=strategy)
        assert np.array_equal(Z.indptr, z_starts) and np.array_equal(Z.indices, z_rows)
        assert np.array_equal(Z.data.view(np.uint64), z_values.view(np.uint64))


def read_golden_values(path):
    """The scaled arithmetic's recorded values of a golden case, as their bits."""
    tokens = " ".join(l for l in path.read_text().splitlines() if not l.startswith("#")).split()
    assert tokens[0] == "values" and int(tokens[1]) == len(tokens) - 2
    return np.array([int(t, 16) for t in tokens[2:]], dtype=np.uint64)


@pytest.mark.parametrize("path", sorted(GOLDEN.glob("*.txt")), ids=lambda p: p.stem)
def test_scaled_arithmetic_gives_its_recorded_bits_on_every_thread_count(path):
    n, (starts, rows, values), pairs, (z_starts, z_rows, z_values) = read_golden(path)
    expected = read_golden_values(GOLDEN_SCALED / path.name)
    L = sp.csc_array((values, rows, starts), shape=(n, n))
    k = pairs.size // 2
    zero_based = np.column_stack([pairs[:k], pairs[k:]]).astype(np.int64) - 1
    for threads in (1, 4):
        Z = kelmorasel.selected_inverse(L, zero_based, threads=threads, arithmetic="scaled")
        assert np.array_equal(Z.indptr, z_starts) and np.array_equal(Z.indices, z_rows)
        assert np.array_equal(Z.data.view(np.uint64), expected)


def test_scaled_arithmetic_in_every_entry_point(spd):
    A, S = spd
    scaled = kelmorasel.selected_inverse_of_spd(A, output="diag", arithmetic="scaled")
    exact = kelmorasel.selected_inverse_of_spd(A, output="diag")
    assert close_to(scaled, np.diag(S), S)
    F = kelmorasel.factorize(A, arithmetic="scaled")
    assert np.array_equal(F.diag().view(np.uint64), scaled.view(np.uint64))
    assert np.array_equal(F.refactor(A).diag().view(np.uint64), scaled.view(np.uint64))
    B = sp.csr_array(sp.random(5, A.shape[0], density=0.2, random_state=np.random.default_rng(2)))
    assert close_to(kelmorasel.combination_variances(A, B, arithmetic="scaled"),
                    kelmorasel.combination_variances(A, B), S)
    if A.shape[0] > 300:  # dense supernodes, where the two round apart
        assert not np.array_equal(scaled.view(np.uint64), exact.view(np.uint64))


def test_every_thread_count_gives_the_same_bits():
    A = grid_laplacian_3d(14)
    pairs = np.random.default_rng(4).integers(0, A.shape[0], size=(20, 2))
    one = kelmorasel.selected_inverse_of_spd(A, pairs)
    for threads in (2, 4, 0, np.int64(3), 1):
        many = kelmorasel.selected_inverse_of_spd(A, pairs, threads=threads)
        assert np.array_equal(many.indptr, one.indptr) and np.array_equal(many.indices, one.indices)
        assert np.array_equal(many.data.view(np.uint64), one.data.view(np.uint64))
    variances = kelmorasel.selected_inverse_of_spd(A, output="diag")
    assert np.array_equal(kelmorasel.selected_inverse_of_spd(A, output="diag", threads=8).view(np.uint64),
                          variances.view(np.uint64))


def test_every_storage_of_A_gives_the_same_bits():
    A = MATRICES["grid 3-D"]
    expected = kelmorasel.selected_inverse_of_spd(A, output="diag").view(np.uint64)
    wide = A.copy()
    wide.indices, wide.indptr = A.indices.astype(np.int64), A.indptr.astype(np.int64)
    # Each column's rows in descending order, its diagonal in two halves
    # (halving is exact, so their sum is the diagonal again).
    n = A.shape[0]
    rows, cols, values = [], [], []
    for j in range(n):
        column = slice(A.indptr[j], A.indptr[j + 1])
        for r, v in zip(A.indices[column][::-1], A.data[column][::-1]):
            parts = [v / 2, v / 2] if r == j else [v]
            rows += [r] * len(parts)
            values += parts
            cols += [j] * len(parts)
    counts = np.bincount(cols, minlength=n)
    messy = sp.csc_array((np.array(values), np.array(rows, dtype=np.int32),
                          np.concatenate([[0], np.cumsum(counts)]).astype(np.int32)), shape=(n, n))
    assert not messy.has_canonical_format
    for B in (wide, messy, A.tocsr(), A.toarray()):
        assert np.array_equal(kelmorasel.selected_inverse_of_spd(B, output="diag").view(np.uint64), expected)


def test_factor_is_read_in_place_and_result_type_follows_it():
    L = sp.csc_array(np.linalg.cholesky(grid_laplacian(5, 4).toarray()))
    before = L.data.copy()
    Z = kelmorasel.selected_inverse(L)
    assert isinstance(Z, sp.csc_array) and np.array_equal(L.data, before)
    assert isinstance(kelmorasel.selected_inverse(sp.csc_matrix(L)), sp.csc_matrix)
    assert Z.indices.dtype == np.int64
    # int64 indices and a factor made from int32 ones give the same bits.
    L64 = L.copy()
    L64.indices, L64.indptr = L.indices.astype(np.int64), L.indptr.astype(np.int64)
    assert np.array_equal(kelmorasel.selected_inverse(L64).data.view(np.uint64), Z.data.view(np.uint64))
    # Neither width of index is copied: NumPy allocates nothing near the size
    # of L's indices (the core's own arrays are not NumPy's). A band of 40
    # diagonals makes the indices much larger than the widened column starts.
    band = [np.full(2000 - k, 10.0 if k == 0 else 0.1) for k in range(40)]
    big = sp.csc_array(sp.diags(band, [-k for k in range(40)], format="csc"))
    for indices in (np.int32, np.int64):
        big.indices, big.indptr = big.indices.astype(indices), big.indptr.astype(indices)
        tracemalloc.start()
        kelmorasel.selected_inverse(big)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        assert peak < big.indices.nbytes // 4, (indices, peak)
    # A strided value array is read through a contiguous copy.
    strided = L.copy()
    strided.data = np.repeat(L.data, 2)[::2]
    assert not strided.data.flags.c_contiguous
    assert np.array_equal(kelmorasel.selected_inverse(strided).data, Z.data)


def test_cost_matches_the_result():
    A = grid_laplacian(12, 12)
    L = kelmorasel.factorize(A).L
    pairs = np.array([[0, 143], [50, 3]])
    entries, terms = kelmorasel.cost(L, pairs)
    Z = kelmorasel.selected_inverse(L, pairs)
    assert entries == Z.nnz
    assert terms == float(np.sum(np.diff(Z.indptr) * (np.diff(L.indptr) - 1)))


def test_nan_and_infinities_run_their_course():
    def two_by_two(d0, below, d1):
        return sp.csc_array((np.array([d0, below, d1]), np.array([0, 1, 1]), np.array([0, 2, 3])), shape=(2, 2))

    assert np.array_equal(kelmorasel.selected_inverse(two_by_two(0.0, 1.0, 2.0)).data, [np.inf, -np.inf, 0.25])
    z = kelmorasel.selected_inverse(two_by_two(np.nan, 1.0, np.inf)).data
    assert np.isnan(z[:2]).all() and z[2] == 0.0  # 1/inf² is 0; the NaN spreads to column 0


def upper_factor():
    return sp.csc_array([[1.0, 1.0], [0.0, 1.0]])


def unsorted_factor():
    L = sp.csc_array((np.ones(5), np.array([0, 2, 1, 1, 2]), np.array([0, 3, 4, 5])), shape=(3, 3))
    L.has_sorted_indices = False
    return L


def malformed(rows=(0, 1, 2, 3, 4), indptr=(0, 1, 2, 3, 4, 5), csr=False):
    """A 5-by-5 diagonal of 4s with its arrays replaced by those given, as SciPy lets a caller do unchecked."""
    M = (sp.csr_array if csr else sp.csc_array)(4 * np.eye(5))
    M.indices, M.indptr = np.array(rows, dtype=np.int32), np.array(indptr, dtype=np.int32)
    return M


REFUSALS = [
    ("dense factor", lambda: kelmorasel.selected_inverse(np.eye(2)), TypeError, "CSC"),
    ("CSR factor", lambda: kelmorasel.selected_inverse(sp.csr_array(np.eye(2))), TypeError, "csr format"),
    ("float32 factor", lambda: kelmorasel.selected_inverse(sp.csc_array(np.eye(2, dtype=np.float32))), TypeError,
     "float64"),
    ("float pairs", lambda: kelmorasel.selected_inverse(sp.csc_array(np.eye(2)), np.array([[0.5, 1.0]])), TypeError,
     "integer"),
    ("pairs not k-by-2", lambda: kelmorasel.selected_inverse(sp.csc_array(np.eye(2)), np.array([[0, 1, 1]])),
     ValueError, "(k, 2)"),
    ("0-by-0 factor", lambda: kelmorasel.selected_inverse(sp.csc_array((0, 0))), ValueError,
     "The factor's order is 0; expected an order from 1 to 2147483647."),
    ("not square", lambda: kelmorasel.selected_inverse(sp.csc_array(np.ones((2, 3)))), ValueError, "square"),
    ("upper factor", lambda: kelmorasel.selected_inverse(upper_factor()), ValueError,
     "Column 1 of the factor does not store its diagonal first (row 0 comes first)"),
    ("unsorted rows", lambda: kelmorasel.selected_inverse(unsorted_factor()), ValueError,
     "The rows of column 0 of the factor are not strictly ascending (entry 2 of the column, row 1)."),
    ("pair out of range", lambda: kelmorasel.selected_inverse(sp.csc_array(np.eye(3)), np.array([[3, 0]])),
     ValueError, "Requested pair 0 has row 3; expected a finite value that rounds to 0..2."),
    ("negative pair", lambda: kelmorasel.selected_inverse(sp.csc_array(np.eye(3)), np.array([[1, -1]])),
     ValueError, "Requested pair 0 has column -1; expected a finite value that rounds to 0..2."),
    ("A not square", lambda: kelmorasel.selected_inverse_of_spd(sp.csc_array(np.ones((2, 3)))), ValueError,
     "square"),
    ("A not symmetric", lambda: kelmorasel.selected_inverse_of_spd(sp.csc_array([[2.0, 1.0], [0.0, 2.0]])),
     ValueError, "not symmetric"),
    # A(3, 0) without A(0, 3), A(0, 2) without A(2, 0): column 0 of A - A.T
    # holds both.
    ("A not symmetric on both sides", lambda: kelmorasel.selected_inverse_of_spd(
        sp.csc_array(4 * sp.eye(4) + sp.csc_array(([1.0, 1.0], ([3, 0], [0, 2])), shape=(4, 4)))), ValueError,
     "A is not symmetric: the 1-norm of A - A.T is 2, of A 5."),
    ("A with NaN", lambda: kelmorasel.selected_inverse_of_spd(sp.csc_array([[np.nan, 0.0], [0.0, 1.0]])), ValueError,
     "A has a non-finite entry, nan, at row 0, column 0; expected finite values."),
    # An infinity above the diagonal alone once passed as symmetric (inf <= 1e-12 * inf).
    ("A with an infinity", lambda: kelmorasel.selected_inverse_of_spd(sp.csc_array([[2.0, np.inf], [1.0, 2.0]])),
     ValueError, "A has a non-finite entry, inf, at row 0, column 1; expected finite values."),
    ("A complex", lambda: kelmorasel.selected_inverse_of_spd(sp.csc_array(np.eye(2) * (1 + 1j))), TypeError,
     "A must be real, not complex (complex128)."),
    ("A of three dimensions", lambda: kelmorasel.selected_inverse_of_spd(np.ones((2, 2, 2))), ValueError,
     "A must be 2-D, not of 3 dimensions."),
    ("A of strings", lambda: kelmorasel.selected_inverse_of_spd(np.array([["1", "0"], ["0", "1"]])), TypeError,
     "A must hold real numbers, not <U1."),
    # SciPy's constructor takes these arrays unchecked; its own routines and
    # the extension would write out of bounds with them.
    ("A with a row past n", lambda: kelmorasel.selected_inverse_of_spd(malformed(rows=[0, 1, 2, 3, 10**6])),
     ValueError, "Column 4 of A stores row 1000000, outside 0..4."),
    ("A with a negative row", lambda: kelmorasel.combination_variances(malformed(rows=[0, 1, -7, 3, 4]), sp.eye(5)),
     ValueError, "Column 2 of A stores row -7, outside 0..4."),
    ("A with a decreasing indptr", lambda: kelmorasel.selected_inverse_of_spd(malformed(indptr=[0, 1, 3, 2, 4, 5])),
     ValueError, "A's indptr decreases after column 2 (3, then 2); expected nondecreasing offsets."),
    ("A with an indptr past its entries", lambda: kelmorasel.selected_inverse_of_spd(
        malformed(indptr=[0, 1, 2, 3, 4, 7])), ValueError, "A's indptr ends at 7, past its 5 indices or 5 values."),
    ("A with an indptr not from 0", lambda: kelmorasel.selected_inverse_of_spd(malformed(indptr=[1, 1, 2, 3, 4, 5])),
     ValueError, "A's indptr starts at 1; expected 0."),
    ("A with a short indptr", lambda: kelmorasel.selected_inverse_of_spd(malformed(indptr=[0, 1, 2, 3, 5])),
     ValueError, "A's indptr has 5 entries; expected 6, one more than its 5 columns."),
    ("A CSR with a column past n",
     lambda: kelmorasel.selected_inverse_of_spd(malformed(rows=[0, 1, 9, 3, 4], csr=True)), ValueError,
     "Row 2 of A stores column 9, outside 0..4."),
    ("B complex", lambda: kelmorasel.combination_variances(sp.eye(2), sp.csr_array(np.eye(2) * 1j)), TypeError,
     "B must be real, not complex (complex128)."),
    ("B dense complex", lambda: kelmorasel.combination_variances(sp.eye(2), np.eye(2) * 1j), TypeError,
     "B must be real, not complex (complex128)."),
    ("B with NaN", lambda: kelmorasel.combination_variances(sp.eye(2), sp.csr_array([[1.0, np.nan]])), ValueError,
     "B has a non-finite entry, nan, at row 0, column 1; expected finite values."),
    ("B with a row past k", lambda: kelmorasel.combination_variances(sp.eye(5), malformed(rows=[0, 1, 2, 3, 5])),
     ValueError, "Column 4 of B stores row 5, outside 0..4."),
    ("A not positive definite", lambda: kelmorasel.selected_inverse_of_spd(-sp.eye(3, format="csc")), ValueError,
     "not positive definite"),
    ("unknown output", lambda: kelmorasel.selected_inverse_of_spd(sp.eye(3), output="full"), ValueError, "output"),
    ("unknown ordering", lambda: kelmorasel.selected_inverse_of_spd(sp.eye(3), ordering="rcm"), ValueError,
     "ordering"),
    ("pairs output without pairs", lambda: kelmorasel.selected_inverse_of_spd(sp.eye(3), output="pairs"), ValueError,
     "needs the pairs"),
    ("threads not an integer", lambda: kelmorasel.selected_inverse(sp.csc_array(np.eye(2)), threads=2.0), TypeError,
     "threads must be an integer, not float"),
    ("threads out of range", lambda: kelmorasel.selected_inverse(sp.csc_array(np.eye(2)), threads=-1), ValueError,
     "The thread count is -1; expected 0 (one thread per hardware thread) or a count from 1 to 1024."),
    ("threads past an int", lambda: kelmorasel.selected_inverse(sp.csc_array(np.eye(2)), threads=10**20),
     ValueError, "The thread count is 100000000000000000000; expected 0 (one thread per hardware thread) or a count"),
    ("threads below an int", lambda: kelmorasel.factorize(sp.eye(2), threads=-2**40), ValueError,
     "The thread count is -1099511627776; expected 0"),
    ("arithmetic unknown", lambda: kelmorasel.selected_inverse(sp.csc_array(np.eye(2)), arithmetic="fast"),
     ValueError, "arithmetic must be 'exact' or 'scaled', not 'fast'."),
    ("arithmetic not a str", lambda: kelmorasel.factorize(sp.eye(2), arithmetic=1), TypeError,
     "arithmetic must be 'exact' or 'scaled', not int"),
    ("B of the wrong width", lambda: kelmorasel.combination_variances(sp.eye(3), sp.eye(2)), ValueError,
     "3 columns"),
]


@pytest.mark.parametrize("call, error, message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert message in str(raised.value)


def rss_kb():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


def test_nothing_grows_over_many_calls():
    A = grid_laplacian(8, 8)
    L = kelmorasel.factorize(A).L
    pairs = np.array([[63, 0], [10, 20]])
    refs = (sys.getrefcount(L.data), sys.getrefcount(L.indices), sys.getrefcount(pairs))
    for _ in range(500):
        kelmorasel.selected_inverse(L, pairs)
    gc.collect()
    before = rss_kb()
    for _ in range(10_000):
        kelmorasel.selected_inverse(L, pairs)
        try:
            kelmorasel.selected_inverse(L, np.array([[64, 0]]))
        except ValueError:
            pass
    gc.collect()
    assert rss_kb() - before < 2048
    assert (sys.getrefcount(L.data), sys.getrefcount(L.indices), sys.getrefcount(pairs)) == refs
    # A supernodal factor's values stay in CHOLMOD's array, released with the
    # last array over them.
    spd = MATRICES["grid 3-D"]
    for _ in range(50):
        kelmorasel.selected_inverse_of_spd(spd, output="diag")
    gc.collect()
    before = rss_kb()
    for _ in range(300):
        kelmorasel.selected_inverse_of_spd(spd, output="diag")
    gc.collect()
    assert rss_kb() - before < 2048


def test_malformed_inputs_never_crash():
    # In a child interpreter, so that a crash fails this test instead of the run.
    # KELMORA_MALFORMED_CASES asks for more cases than the 10,000 of the test run.
    cases = os.environ.get("KELMORA_MALFORMED_CASES", "10000")
    script = os.path.join(os.path.dirname(__file__), "malformed_inputs.py")
    done = subprocess.run([sys.executable, "-W", "ignore", script, cases, "1"], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.startswith(f"{cases} malformed cases:")


def test_calls_from_several_threads_give_the_bits_of_calls_made_alone():
    # In a child whose library path puts Debian's serial OpenBLAS first, a BLAS
    # that two threads must not call at once, as CHOLMOD and the solves of
    # constrained_diag would without their lock.
    serial = sorted(Path("/usr/lib").glob("*/openblas-serial"))
    if not serial:
        pytest.skip("Debian's serial OpenBLAS (libopenblas0-serial) is not installed")
    path = [str(serial[0])] + os.environ.get("LD_LIBRARY_PATH", "").split(":")
    env = dict(os.environ, LD_LIBRARY_PATH=":".join(p for p in path if p))
    script = os.path.join(os.path.dirname(__file__), "concurrent_calls.py")
    done = subprocess.run([sys.executable, script, "4", "24"], capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr[-2000:]
    assert done.stdout.startswith("96 of 96 calls on 4 threads")


INTERRUPTED_CALL = """
import signal, sys, numpy as np, scipy.sparse as sp, kelmorasel
signal.signal(signal.SIGINT, signal.default_int_handler)  # even when started with SIGINT ignored
m = 6500  # a dense lower factor: its m**3 / 6 terms take seconds
L = sp.csc_array(np.tril(np.full((m, m), 1e-3), -1) + np.eye(m))
print("ready", flush=True)
try:
    kelmorasel.selected_inverse(L, threads=int(sys.argv[1]))
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
del L
print("went on:", kelmorasel.selected_inverse(sp.csc_array([[2.0, 0.0], [1.0, 1.0]])).data, flush=True)
"""


@pytest.mark.parametrize("threads", [1, 4])
def test_ctrl_c_raises_keyboard_interrupt_and_python_goes_on(threads):
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_CALL, str(threads)], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(1.5)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        outcome = child.stdout.readline().strip()
        after = time.monotonic() - sent
        rest = child.stdout.read()
        assert child.wait(timeout=30) == 0
    finally:
        child.kill()
    assert outcome == "interrupted", outcome
    assert after < 0.2, f"KeyboardInterrupt {after:.3f} s after SIGINT"
    assert "went on: [ 0.5 -0.5  1. ]" in rest
