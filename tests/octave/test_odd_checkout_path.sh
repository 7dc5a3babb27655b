#!/usr/bin/env bash
# The sources in a folder whose path holds spaces and a single quote: CMake and
# mkoctfile build the MEX module there, and so does build_kelmoraSel from Octave;
# each module loads and answers.
#   test_odd_checkout_path.sh SOURCE_DIR OCTAVE
set -eu
source_dir=$1
octave=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
odd="$root/kelmora sel's copy"
mkdir -p "$odd"
(cd "$source_dir" && tar --exclude='./build*' --exclude=./.git -cf - .) | (cd "$odd" && tar -xf -)
cmake -S "$odd" -B "$odd/build dir" -DKELMORA_BUILD_TESTS=OFF -DKELMORA_BUILD_BENCH=OFF -DKELMORA_BUILD_MEX=ON >/dev/null
cmake --build "$odd/build dir" -j4 --target kelmoraSel_mex >/dev/null
mkdir -p "$odd/from octave"
# The folders reach Octave through the environment: no quoting of them anywhere.
KELMORA_BUILT="$odd/build dir/matlab" KELMORA_SOURCES="$odd/matlab" KELMORA_OUT="$odd/from octave" \
  "$octave" --norc --quiet --no-window-system --eval "
    addpath (getenv ('KELMORA_SOURCES'));
    build_kelmoraSel (getenv ('KELMORA_OUT'));
    for dir = {getenv('KELMORA_BUILT'), getenv('KELMORA_OUT')}
      addpath (dir{1});
      assert (strcmp (fileparts (which ('kelmoraSel')), dir{1}));
      assert (full (kelmoraSel (sparse (2))), 0.25);
      rmpath (dir{1});
    end
    printf ('test_odd_checkout_path: both builds load and answer; passed\n');"
