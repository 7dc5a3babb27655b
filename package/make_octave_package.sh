#!/usr/bin/env bash
# Builds the Octave package tarball kelmorasel-VERSION.tar.gz into OUTDIR:
#   package/make_octave_package.sh OUTDIR
# Install it with: pkg install kelmorasel-VERSION.tar.gz; then pkg load kelmorasel.
# KELMORA_URL and KELMORA_MAINTAINER set the DESCRIPTION's Url and Maintainer.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
version=$(cat "$root/VERSION")
name=kelmorasel-$version
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

mkdir -p "$stage/$name/inst" "$stage/$name/src"
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$(date -u +%Y-%m-%d)/" \
  ${KELMORA_MAINTAINER:+-e "s|^Maintainer: .*|Maintainer: $KELMORA_MAINTAINER|"} \
  ${KELMORA_URL:+-e "s|^Url: .*|Url: $KELMORA_URL|"} \
  "$root/package/DESCRIPTION" > "$stage/$name/DESCRIPTION"
cp "$root/COPYING" "$root/package/INDEX" "$root/package/post_install.m" "$stage/$name/"
cp "$root/NEWS.md" "$stage/$name/NEWS"
cp "$root/matlab/selectedInverseOfSpd.m" "$root/matlab/kelmoraSel_demo.m" "$stage/$name/inst/"
# The package builds its MEX file when it is installed: the help names no build
# script.
sed -e '/^%   Build the MEX file with build_kelmoraSel/d' "$root/matlab/kelmoraSel.m" > "$stage/$name/inst/kelmoraSel.m"
shopt -s nullglob
# The core's folders, as its one list of sources names them, and the gateway's.
core_dirs=$(grep '^[^#].*\.cpp$' "$root/src/core_sources.txt" | xargs -n1 dirname | sort -u)
for dir in $core_dirs gateway; do
  mkdir -p "$stage/$name/src/$dir"
  files=("$root/src/$dir"/*.hpp "$root/src/$dir"/*.inc "$root/src/$dir"/*.cpp "$root/src/$dir"/*.map)
  cp "${files[@]}" "$stage/$name/src/$dir/"
done
cp "$root/package/Makefile" "$stage/$name/src/Makefile"
cp "$root/src/core_sources.txt" "$root/VERSION" "$stage/$name/src/"
tar -C "$stage" -czf "$out/$name.tar.gz" "$name"
echo "$out/$name.tar.gz"
