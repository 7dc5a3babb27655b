#!/usr/bin/env bash
# Builds the R source package kelmorasel_VERSION.tar.gz into OUTDIR:
#   r/make_r_package.sh OUTDIR
# Install it with: R CMD INSTALL kelmorasel_VERSION.tar.gz (it needs Matrix and
# Rcpp). The tarball holds the core's sources, taken from the one list that
# every build of the core reads, and the recorded results its tests compare with.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
version=$(cat "$root/VERSION")
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
pkg=$stage/kelmorasel

mkdir -p "$pkg"
cp -r "$root/r/DESCRIPTION" "$root/r/NAMESPACE" "$root/r/LICENSE" "$root/r/configure" "$root/r/R" "$root/r/man" "$root/r/src" \
  "$root/r/tests" "$root/r/demo" "$pkg/"
rm -f "$pkg"/src/*.o "$pkg"/src/*.so "$pkg"/src/Makevars*
sed -i "s/@VERSION@/$version/" "$pkg/DESCRIPTION"

units=$(grep '^[^#].*\.cpp$' "$root/src/core_sources.txt")
for dir in $(printf '%s\n' $units | xargs -n1 dirname | sort -u); do
  mkdir -p "$pkg/src/core/$dir"
  cp "$root/src/$dir"/*.hpp "$pkg/src/core/$dir/"
  cp "$root/src/$dir"/*.inc "$pkg/src/core/$dir/" 2>/dev/null || true
done
objects=""
for unit in $units; do
  cp "$root/src/$unit" "$pkg/src/core/$unit"
  objects+=" core/${unit%.cpp}.o"
done
sed "s|@CORE_OBJECTS@|${objects# }|" "$root/r/tools/Makevars.in" > "$pkg/src/Makevars.in"

mkdir -p "$pkg/tests/testthat/golden"
cp "$root"/tests/data/golden/{grid2d_amd,random_pairs,zero_diagonals}.txt "$pkg/tests/testthat/golden/"
mkdir -p "$pkg/tests/testthat/golden_scaled"
cp "$root"/tests/data/golden_scaled/{random_pairs,zero_diagonals}.txt "$pkg/tests/testthat/golden_scaled/"

(cd "$out" && R CMD build --no-manual "$pkg" >/dev/null)
echo "$out/kelmorasel_$version.tar.gz"
