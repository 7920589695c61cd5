#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang in BUILD_DIR (configuring it first if need be) and
# runs each for SECONDS on a copy of its seed corpus. Exits non-zero when a harness finds a crash,
# a sanitizer report or a disagreement; the input that shows it is kept in BUILD_DIR/fuzz-crashes.
#
#   fuzz/run-fuzzers.sh build-fuzz 60
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
build=$1
seconds=$2
source_dir=$(cd "$(dirname "$0")/.." && pwd)
fuzz_dir=$source_dir/fuzz

if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$source_dir" -B "$build" -DVOXA_FUZZ=ON -DVOXA_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
elif ! grep -q '^VOXA_FUZZ:BOOL=ON' "$build/CMakeCache.txt"; then
  cmake "$build" -DVOXA_FUZZ=ON
fi
if ! grep -q '^CMAKE_CXX_COMPILER:.*clang' "$build/CMakeCache.txt"; then
  echo "$build is not a clang build; give a new directory" >&2
  exit 2
fi
cmake --build "$build" --target voxa_fuzzers -j "$(nproc)"

crashes=$build/fuzz-crashes
mkdir -p "$crashes"
status=0
for corpus in "$fuzz_dir"/corpus/*/; do
  harness=$(basename "$corpus")
  program=$build/fuzz/${harness}_fuzzer
  if [ ! -x "$program" ]; then
    echo "no harness built for $harness" >&2
    status=1
    continue
  fi
  # the seeds stay as they are; what the fuzzer learns goes to a scratch copy
  work=$(mktemp -d)
  cp "$corpus"/* "$work"/
  echo "== $harness: $seconds s"
  # long enough inputs for lines that outgrow the reader's smallest block
  if ! "$program" -max_total_time="$seconds" -max_len=65536 -timeout=30 -print_final_stats=1 \
       -artifact_prefix="$crashes/$harness-" "$work"; then
    echo "== $harness FAILED: see $crashes" >&2
    status=1
  fi
  rm -rf "$work"
done
exit $status
