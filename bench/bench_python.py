"""The Python package on the matrices and factors that bench_kelmora exported,
against the C++ times measured on the same ones in the same run: the whole
selected_inverse(L) against the C++ driver's call, selected_inverse_of_spd(A,
output="diag") against CHOLMOD's analysis and factorization (from nothing, as a
caller factors A once) plus that call, and the peak memory of a call per result
entry, with L's indices as CHOLMOD makes them (int64) and as SciPy keeps them
(int32), against the C++ driver's. One thread; best of three.

    python bench_python.py FOLDER
"""

import ctypes
import sys
import time
from pathlib import Path

import numpy as np
import scipy.sparse as sp

import kelmorasel


def read_columns(path):
    raw = path.read_bytes()
    n, nnz = np.frombuffer(raw, dtype=np.int64, count=2)
    at = 16
    starts = np.frombuffer(raw, dtype=np.int64, count=n + 1, offset=at)
    at += 8 * (n + 1)
    rows = np.frombuffer(raw, dtype=np.int64, count=nnz, offset=at)
    at += 8 * nnz
    values = np.frombuffer(raw, dtype=np.float64, count=nnz, offset=at)
    # Kept as int64, as CHOLMOD makes them; SciPy's constructor would narrow them.
    a = sp.csc_array((n, n))
    a.data, a.indices, a.indptr = values.copy(), rows.copy(), starts.copy()
    return a


def best(f, repeats=3):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times)


def status_kb(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field))


def peak_bytes_per_entry(f):
    # Free memory that the allocator kept from the timed calls would take the
    # result without growing the process; given back first, every page the
    # call touches counts.
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    before = status_kb("VmRSS:")
    z = f()
    return (status_kb("VmHWM:") - before) * 1024 / z.nnz


def main(folder):
    print("\n== the Python package (kelmorasel), one thread")
    print(f"  {'matrix':<22} {'Python':>9} {'C++ call':>9} {'ratio':>7} {'int32':>7} {'spd diag':>9} {'peer':>9}"
          f" {'ratio':>7} {'B/entry':>8} {'int32':>6} {'C++':>6}")
    for factor_file in sorted(Path(folder).glob("*.factor")):
        name = factor_file.stem
        kernel, call, analysis, supernodal, peak, fresh = map(
            float, (factor_file.with_suffix(".times")).read_text().split())
        L = read_columns(factor_file)
        L32 = L.copy()
        L32.indices, L32.indptr = L.indices.astype(np.int32), L.indptr.astype(np.int32)
        lower = read_columns(factor_file.with_suffix(".matrix"))
        A = sp.csc_array(lower + sp.tril(lower, k=-1).T)
        ordering = "metis" if name.endswith("METIS") else "amd"
        python = best(lambda: kelmorasel.selected_inverse(L, strategy=0))
        narrow = best(lambda: kelmorasel.selected_inverse(L32, strategy=0))
        spd = best(lambda: kelmorasel.selected_inverse_of_spd(A, output="diag", ordering=ordering, strategy=0))
        peer = fresh + call
        per_entry = peak_bytes_per_entry(lambda: kelmorasel.selected_inverse(L, strategy=0))
        per_entry_narrow = peak_bytes_per_entry(lambda: kelmorasel.selected_inverse(L32, strategy=0))
        print(f"  {name:<22} {python:8.3f}s {call:8.3f}s {python / call:7.3f} {narrow / call:7.3f} {spd:8.3f}s"
              f" {peer:8.3f}s {spd / peer:7.3f} {per_entry:8.1f} {per_entry_narrow:6.1f} {peak:6.1f}")
    print("  ratio: selected_inverse(L) / the C++ driver's call on L; int32: the same with L's indices as int32")
    print("  peer of selected_inverse_of_spd: CHOLMOD's supernodal analysis and factorization of A from nothing and")
    print("  the C++ driver's call on its factor, measured by bench_kelmora in the same run")
    print("  B/entry: peak memory growth of selected_inverse(L) per result entry (int64, int32 indices; C++ driver)")


def grid(k):
    path = sp.diags([-np.ones(k - 1), 2 * np.ones(k), -np.ones(k - 1)], [-1, 0, 1])
    return sp.csc_array(sp.kron(path, sp.eye(k)) + sp.kron(sp.eye(k), path))


def loop(k=300, steps=50):
    """The users' loop: at each θ, the variances and the log-determinant of Q(θ) = G + θ I."""
    G = grid(k)
    n = G.shape[0]
    thetas = np.linspace(0.01, 1.0, steps)
    Q = [sp.csc_array(G + t * sp.eye(n)) for t in thetas]

    def calls():
        for A in Q:
            kelmorasel.selected_inverse_of_spd(A, output="diag")
            # The log-determinant a user computes otherwise: its own factorization.
            kelmorasel.factorize(A).logdet()

    F = kelmorasel.factorize(Q[0])

    def factor_loop():
        for A in Q:
            F.refactor(A)
            F.diag()
            F.logdet()

    F.diag()
    on_factor = best(lambda: F.diag())
    lone = kelmorasel.selected_inverse(F.L)
    kernel_alone = best(lambda: kelmorasel.selected_inverse(F.L))
    t_calls, t_loop = best(calls, 2), best(factor_loop, 2)
    print(f"\n== a loop of {steps} matrices Q(theta) of the {k}x{k} grid, one thread")
    print(f"  refactor + diag + logdet: {t_loop:.3f} s; selected_inverse_of_spd(diag) + a logdet's factorization: "
          f"{t_calls:.3f} s; ratio {t_loop / t_calls:.3f}")
    print(f"  F.diag() after the first: {on_factor:.4f} s; selected_inverse(F.L) on the same factor {kernel_alone:.4f} s;"
          f" ratio {on_factor / kernel_alone:.3f} (nnz of the result {lone.nnz})")


def diag_against_kernel(folder, name="grid2d-300x300-AMD"):
    """F.diag() after the first against the C++ kernel alone (computeSelectedInverse into a result it
    reuses, as bench_kelmora timed it) on the factor that bench_kelmora exported: F made from the same
    matrix in the same ordering, so with the same pattern."""
    base = Path(folder) / name
    lower = read_columns(base.with_suffix(".matrix"))
    A = sp.csc_array(lower + sp.tril(lower, k=-1).T)
    perm = np.frombuffer(base.with_suffix(".perm").read_bytes(), dtype=np.int64)
    L = read_columns(base.with_suffix(".factor"))
    kernel = float(base.with_suffix(".times").read_text().split()[0])
    F = kelmorasel.factorize(A, ordering=perm)
    if F.L.nnz != L.nnz:
        print(f"\n  (F.diag() against the kernel skipped: F's L has {F.L.nnz} entries, the exported one {L.nnz})")
        return
    F.diag()
    on_factor = best(lambda: F.diag(), 7)
    print(f"\n== F.diag() after the first against the kernel alone on the same pattern ({name}), one thread")
    print(f"  F.diag() {on_factor:.4f} s; kernel (bench_kelmora) {kernel:.4f} s; ratio {on_factor / kernel:.3f}")


def refactor_seconds(k=316, repeats=5):
    """The best time of F.refactor(A), the factorization alone, on the k x k grid."""
    A = sp.csc_array(grid(k) + 0.01 * sp.eye(k * k))
    F = kelmorasel.factorize(A)
    return best(lambda: F.refactor(A), repeats)


def busy_machine():
    """The factorization of the default (one thread) while every core is kept busy by
    another process, with OpenMP as the environment leaves it (no OMP_THREAD_LIMIT),
    against the same on an idle core with OMP_THREAD_LIMIT=1. The same busy machine
    also times OMP_THREAD_LIMIT=1 itself: what the busy machine costs any one-thread
    factorization, apart from what CHOLMOD's own threads would add."""
    import os
    import subprocess
    cores = os.cpu_count() or 1
    probe = [sys.executable, __file__, "--refactor"]
    limited_env = dict(os.environ, OMP_THREAD_LIMIT="1")
    idle = float(subprocess.run(probe, env=limited_env, capture_output=True, text=True, check=True).stdout)
    every_core = ["taskset", "-c", f"0-{cores - 1}"]
    spinners = [subprocess.Popen(every_core + [sys.executable, "-c", "while True: pass"]) for _ in range(cores)]
    free_env = {k: v for k, v in os.environ.items() if not k.startswith("OMP_")}
    busy, busy_limited = [], []
    try:
        # Not pinned: the spinners share every core with it, as a busy machine does. One more
        # process than cores leaves two on one core, and a process that lands there may stay for
        # all its refactors: the best of five processes of each kind, in turn.
        for _ in range(5):
            for env, times in ((free_env, busy), (limited_env, busy_limited)):
                times.append(float(subprocess.run(every_core + probe, env=env, capture_output=True, text=True,
                                                  check=True).stdout))
    finally:
        for s in spinners:
            s.kill()
    print(f"\n== the factorization inside a factor object on a busy machine ({cores} spinning processes)")
    print(f"  refactor of the 316x316 grid: busy {min(busy):.3f} s, idle with OMP_THREAD_LIMIT=1 {idle:.3f} s;"
          f" ratio {min(busy) / idle:.2f}")
    print(f"  busy with OMP_THREAD_LIMIT=1 {min(busy_limited):.3f} s (ratio {min(busy_limited) / idle:.2f});"
          f" each process, busy: {' '.join(f'{t:.3f}' for t in busy)}")


if __name__ == "__main__":
    if sys.argv[1] == "--refactor":
        print(refactor_seconds())
        sys.exit(0)
    main(sys.argv[1])
    loop()
    diag_against_kernel(sys.argv[1])
    busy_machine()
