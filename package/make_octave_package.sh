#!/usr/bin/env bash
# Builds the Octave package tarball kelmorasel-VERSION.tar.gz into OUTDIR:
#   package/make_octave_package.sh OUTDIR
# Install it with: pkg install kelmorasel-VERSION.tar.gz; then pkg load kelmorasel.
# KELMORA_URL and KELMORA_MAINTAINER set the DESCRIPTION's Url and Maintainer.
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
Maintainer: ${KELMORA_MAINTAINER:-the kelmoraSel developers <kelmorasel@example.org>}
Title: Selected inversion of sparse SPD matrices
Description: Selected entries of the inverse of a sparse symmetric positive
 definite matrix A from its sparse Cholesky factor, by the Takahashi
 recursion: diag(inv(A)) and chosen entries of inv(A) in time comparable to
 the factorization and memory that grows with the factor's pattern. Results
 are reproducible bit for bit.
Categories: Linear algebra
Depends: octave (>= 7.0.0)
Url: ${KELMORA_URL:-https://example.org/kelmorasel}
License: BSD-3-Clause
DESCRIPTION
cp "$root/COPYING" "$root/package/INDEX" "$root/package/post_install.m" "$stage/$name/"
cp "$root/matlab/selectedInverseOfSpd.m" "$root/matlab/kelmoraSel_demo.m" "$stage/$name/inst/"
# The package builds its MEX file when it is installed: the help names no build
# script, and no benchmark that the package does not ship.
sed -e '/^%   Build the MEX file with build_kelmoraSel/d' -e 's/ (see \.\/run bench)//' \
  "$root/matlab/kelmoraSel.m" > "$stage/$name/inst/kelmoraSel.m"
# The self-tests that pkg test runs go with the functions they test.
cat "$root/package/tests/kelmoraSel.tst" >> "$stage/$name/inst/kelmoraSel.m"
cat "$root/package/tests/selectedInverseOfSpd.tst" >> "$stage/$name/inst/selectedInverseOfSpd.m"
shopt -s nullglob
for dir in pattern closure inverse driver gateway; do
  mkdir -p "$stage/$name/src/$dir"
  files=("$root/src/$dir"/*.hpp "$root/src/$dir"/*.inc "$root/src/$dir"/*.cpp "$root/src/$dir"/*.map)
  cp "${files[@]}" "$stage/$name/src/$dir/"
done
cp "$root/package/Makefile" "$stage/$name/src/Makefile"
cp "$root/src/core_sources.txt" "$stage/$name/src/"
tar -C "$stage" -czf "$out/$name.tar.gz" "$name"
echo "$out/$name.tar.gz"
