"""The factor object: every query against dense NumPy, a loop of refactors with
the bits of fresh calls, and every refusal with its message."""

import os
import subprocess
import sys
import threading

import numpy as np
import pytest
import scipy.sparse as sp

import kelmorasel
from test_kelmorasel import MATRICES, close_to, grid_laplacian


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.uint64)


def symmetric(n, density, seed):
    B = sp.random(n, n, density=density, random_state=np.random.default_rng(seed), format="csc")
    return sp.csc_array(B + B.T + sp.eye(n))


@pytest.fixture(params=sorted(MATRICES))
def spd(request):
    A = MATRICES[request.param]
    return A, A.toarray(), np.linalg.inv(A.toarray())


def test_every_query_agrees_with_dense_numpy(spd):
    A, dense, S = spd
    n = A.shape[0]
    F = kelmorasel.factorize(A)
    assert close_to(F.diag(), np.diag(S), S)
    pairs = np.array([[0, n - 1], [n // 2, 3], [5, 5]])
    assert close_to(F.pairs(pairs), S[pairs[:, 0], pairs[:, 1]], S)
    Z = F.pattern(pairs).tocoo()
    assert np.all(Z.row >= Z.col)
    assert close_to(Z.data, S[Z.row, Z.col], S)
    stored = set(zip(Z.row.tolist(), Z.col.tolist()))
    assert (n - 1, 0) in stored and (n // 2, 3) in stored and (n - 1, n - 1) in stored

    sign, logdet = np.linalg.slogdet(dense)
    assert sign == 1 and abs(F.logdet() - logdet) <= 1e-12 * abs(logdet)
    B = symmetric(n, 0.03, 7)
    expected = np.trace(np.linalg.solve(dense, B.toarray()))
    assert abs(F.trace(B) - expected) <= 1e-12 * np.abs(S).max() * abs(B).sum()

    X = sp.random(40, n, density=0.05, random_state=np.random.default_rng(1), format="csr")
    assert close_to(F.combinations(X), np.diag(X @ S @ X.T), X @ S @ X.T)

    sizes = [3, 4, 2]
    first = np.cumsum([0] + sizes)
    for block, (a, b) in zip(F.blocks(sizes), zip(first[:-1], first[1:])):
        assert close_to(block, S[a:b, a:b], S)
    assert F.blocks([5, 5, 5]).shape == (3, 5, 5)

    C = np.vstack([np.ones(n), np.arange(n) % 3 == 0]).astype(float)
    W = S @ C.T
    constrained = np.diag(S - W @ np.linalg.solve(C @ W, W.T))
    assert close_to(F.constrained_diag(C), constrained, S)

    entries, terms = F.cost(pairs)
    assert entries == F.pattern(pairs).nnz and terms > 0


def test_a_loop_of_refactors_gives_the_bits_of_fresh_calls():
    A = grid_laplacian(30, 20)
    Q = lambda theta: sp.csc_array(A + theta * sp.eye(A.shape[0]))
    for threads in (None, 4):
        F = kelmorasel.factorize(Q(0.5), threads=threads)
        for theta in (0.5, 2.0, 1e-3, 7.0):
            F.refactor(Q(theta))
            fresh = kelmorasel.factorize(Q(theta))
            assert np.array_equal(bits(F.L.data), bits(fresh.L.data))
            assert np.array_equal(bits(F.diag()), bits(kelmorasel.selected_inverse_of_spd(Q(theta), output="diag")))
            assert np.array_equal(bits(F.diag()), bits(fresh.diag()))
            assert F.logdet() == fresh.logdet()


def test_a_permutation_as_ordering_and_the_factor_in_its_order():
    A = MATRICES["random"]
    F = kelmorasel.factorize(A, ordering="metis")
    G = kelmorasel.factorize(A, ordering=F.perm)
    assert np.array_equal(G.perm, F.perm)
    assert np.array_equal(bits(G.diag()), bits(F.diag()))
    P = F.perm
    assert close_to((F.L @ F.L.T).toarray(), A.toarray()[np.ix_(P, P)], A.toarray())


def test_an_entry_that_cancels_to_zero_keeps_the_pattern():
    # The factor's entry (2, 1) is 0 for these values and not for others: the
    # pattern is the one of every matrix of A's pattern.
    A = sp.csc_array(np.array([[4.0, 2.0, 2.0], [2.0, 5.0, 1.0], [2.0, 1.0, 6.0]]))
    F = kelmorasel.factorize(A, ordering="natural")
    assert F.L.data[F.L.indptr[1] + 1] == 0.0
    F.refactor(sp.csc_array(np.array([[4.0, 2.0, 2.0], [2.0, 5.0, 3.0], [2.0, 3.0, 6.0]])))
    assert F.L.nnz == 6


def test_calls_on_one_factor_from_several_threads():
    A = grid_laplacian(40, 40)
    F = kelmorasel.factorize(A)
    expected = bits(F.diag())
    pairs = np.array([[0, 1599], [17, 400]])
    expected_pairs = bits(F.pairs(pairs))
    differing = []

    def work():
        for _ in range(10):
            differing.append(int(np.sum(bits(F.diag()) != expected)) + int(np.sum(bits(F.pairs(pairs)) != expected_pairs)))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert differing == [0] * 40


def shifted(A, by):
    """A + by * I, with A's stored positions."""
    A = sp.csc_array(A, copy=True)
    A.setdiag(A.diagonal() + by)
    return A


REFUSALS = [
    ("another pattern", lambda F: F.refactor(grid_laplacian(3, 4) + sp.eye(12, k=5) + sp.eye(12, k=-5)), ValueError,
     "A's pattern differs from the one this factor was made for; refactor takes matrices of that pattern, "
     "factorize any other."),
    ("another order", lambda F: F.refactor(grid_laplacian(3, 3)), ValueError,
     "A must be 12-by-12 as the factored matrix is, not 9-by-9."),
    ("not positive definite", lambda F: F.refactor(shifted(grid_laplacian(3, 4), -10.0)), ValueError,
     "A is not positive definite: its Cholesky factorization fails at column"),
    ("block sizes", lambda F: F.blocks([5, 8]), ValueError,
     "block sizes must be positive integers adding up to at most n = 12."),
    ("constraints of lower rank", lambda F: F.constrained_diag(np.ones((2, 12))), ValueError,
     "C must have full row rank; C @ inv(A) @ C.T is singular."),
    ("constraints of another width", lambda F: F.constrained_diag(np.ones((1, 5))), ValueError,
     "C must have n = 12 columns, not 5."),
    ("trace of an unsymmetric B", lambda F: F.trace(sp.csc_array(np.triu(np.ones((12, 12))))), ValueError,
     "B is not symmetric"),
    ("trace of another order", lambda F: F.trace(sp.eye(5)), ValueError, "B must be 12-by-12, not 5-by-5."),
    ("pairs outside", lambda F: F.pairs([[0, 12]]), ValueError, "every position in pairs must lie in 0..11."),
]


@pytest.mark.parametrize("name, call, error, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_leave_the_factor_as_it_was(name, call, error, message):
    F = kelmorasel.factorize(grid_laplacian(3, 4))
    before = bits(F.diag())
    with pytest.raises(error) as raised:
        call(F)
    assert str(raised.value).startswith(message)
    assert np.array_equal(bits(F.diag()), before)


def test_factorize_refuses_what_it_cannot_use():
    A = grid_laplacian(3, 4)
    with pytest.raises(ValueError, match=r"ordering must be a permutation of 0\.\.11\."):
        kelmorasel.factorize(A, ordering=np.array([0] * 12))
    with pytest.raises(TypeError, match="ordering must be"):
        kelmorasel.factorize(A, ordering=np.zeros(12))
    with pytest.raises(ValueError, match="ordering must be one of amd, metis, natural"):
        kelmorasel.factorize(A, ordering="colamd")
    with pytest.raises(TypeError, match=r"kelmorasel\.factorize"):
        kelmorasel.Factor()


PROBE = """
import os, sys
import numpy as np, scipy.sparse as sp
import kelmorasel
m = 20
path = sp.diags([-np.ones(m - 1), 2 * np.ones(m), -np.ones(m - 1)], [-1, 0, 1])
I = sp.eye(m)
A = sp.csc_array(sp.kron(sp.kron(path, I), I) + sp.kron(sp.kron(I, path), I) + sp.kron(sp.kron(I, I), path))
threads = None if sys.argv[1] == "none" else int(sys.argv[1])
before = len(os.listdir("/proc/self/task"))
F = kelmorasel.factorize(A, threads=threads)
F.refactor(A)
kelmorasel.selected_inverse_of_spd(A, output="diag", threads=threads)
print(len(os.listdir("/proc/self/task")) - before)
"""


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts the process's threads in /proc")
def test_the_factorization_on_one_thread_starts_no_threads():
    # CHOLMOD's supernodal factorization starts OpenMP threads of its own, which
    # spin while they wait; on one thread (the default) it must start none.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    started = {}
    for threads in ("none", "4"):
        run = subprocess.run([sys.executable, "-c", PROBE, threads], capture_output=True, text=True, env=env,
                             timeout=120)
        assert run.returncode == 0, run.stderr
        started[threads] = int(run.stdout.split()[-1])
    assert started["none"] == 0
    assert started["4"] > 0
