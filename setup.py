# The compiled part of the Python package: the C++ core and its extension, with
# CHOLMOD (Debian's libsuitesparse-dev) to factor A. Everything else is in
# pyproject.toml.
import os
from pathlib import Path

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup

# The extension's sources compile side by side (KELMORA_BUILD_JOBS, or one job
# per CPU).
ParallelCompile("KELMORA_BUILD_JOBS", default=0).install()
# setup.cfg keeps setuptools' working files in build-python/, which a fresh
# checkout or an unpacked sdist does not have yet.
Path("build-python").mkdir(exist_ok=True)

# The version and the core's sources, each written once for every build.
version = Path("VERSION").read_text().strip()
core = ["src/" + line.strip() for line in Path("src/core_sources.txt").read_text().splitlines()
        if line.strip().endswith(".cpp") and not line.startswith("#")]
extension = Pybind11Extension(
    "kelmorasel._core",
    ["src/python/kelmorasel_module.cpp", "src/python/cholmod_factor.cpp"] + core,
    include_dirs=["src", "/usr/include/suitesparse"],
    # gomp: CHOLMOD's OpenMP, which a factorization on one thread keeps to it.
    libraries=["cholmod", "gomp"],
    cxx_std=20,
    define_macros=[("KELMORA_VERSION", version)],
    # Results are reproducible bit for bit: no contraction into fused multiply-adds.
    # -O3, as the CMake build.
    # KELMORA_WERROR=1 (the test run) makes every warning an error.
    extra_compile_args=["-O3", "-Wall", "-Wextra", "-ffp-contract=off", "-fno-fast-math", "-pthread"]
    + (["-Werror"] if os.environ.get("KELMORA_WERROR") == "1" else []),
    extra_link_args=["-pthread"],
)

setup(version=version, ext_modules=[extension], cmdclass={"build_ext": build_ext})
