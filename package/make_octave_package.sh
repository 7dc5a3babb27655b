#!/usr/bin/env bash
# Builds the Octave package tarball kelmorasel-VERSION.tar.gz into OUTDIR:
#   package/make_octave_package.sh OUTDIR
# Install it with: pkg install kelmorasel-VERSION.tar.gz; then pkg load kelmorasel.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
version=$(sed -n 's/^project(kelmoraSel VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
name=kelmorasel-$version
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

mkdir -p "$stage/$name/inst" "$stage/$name/src"
cat > "$stage/$name/DESCRIPTION" <<DESCRIPTION
Name: kelmorasel
Version: $version
Date: $(date -u +%Y-%m-%d)
Author: the kelmoraSel developers
Maintainer: the kelmoraSel developers
Title: Selected inversion of sparse SPD matrices
Description: Selected entries of the inverse of a sparse symmetric positive
 definite matrix A from its sparse Cholesky factor, by the Takahashi
 recursion: diag(inv(A)) and chosen entries of inv(A) in time comparable to
 the factorization and memory that grows with the factor's pattern. Results
 are reproducible bit for bit.
Categories: Linear algebra
License: BSD-3-Clause
DESCRIPTION
cp "$root/COPYING" "$root/package/INDEX" "$stage/$name/"
cp "$root/matlab/kelmoraSel.m" "$root/matlab/selectedInverseOfSpd.m" "$root/matlab/kelmoraSel_demo.m" \
   "$stage/$name/inst/"
# The self-tests that pkg test runs go with the functions they test.
cat "$root/package/tests/kelmoraSel.tst" >> "$stage/$name/inst/kelmoraSel.m"
cat "$root/package/tests/selectedInverseOfSpd.tst" >> "$stage/$name/inst/selectedInverseOfSpd.m"
shopt -s nullglob
for dir in pattern closure inverse driver gateway; do
  mkdir -p "$stage/$name/src/$dir"
  files=("$root/src/$dir"/*.hpp "$root/src/$dir"/*.cpp "$root/src/$dir"/*.map)
  cp "${files[@]}" "$stage/$name/src/$dir/"
done
cp "$root/package/Makefile" "$stage/$name/src/Makefile"
tar -C "$stage" -czf "$out/$name.tar.gz" "$name"
echo "$out/$name.tar.gz"
