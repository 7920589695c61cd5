#!/usr/bin/env bash
# The power-cut replay on real file systems over many seeds, each drawing more crash states than
# the suite's fixed seed: a long search for a state that breaks a file, run by hand or nightly,
# never by the suite.
#
#   bench/replay-sweep.sh [--seeds FIRST:LAST] [--extra N] [--jobs N] BUILD_DIR
#
# BUILD_DIR is a build tree with the tests (build/ of the test preset). For each seed, each file
# system (ext4, ext4 with data=journal, XFS, Btrfs) and each run (dos2lat on a batch of small
# files, lat2dos on a file past the batch's limit, unremark on the word list) the tool runs once
# through the recorder and N states drawn with that seed are checked besides the state of every
# flush. A failing state is kept, and the line that checks it alone again is printed; the sweep
# ends with the count of runs that failed. Needs root, FUSE and loop devices.
set -euo pipefail

seeds=2:11
extra=400
jobs=4
build=""
while [ $# -gt 0 ]; do
  case "$1" in
    --seeds) seeds="$2"; shift 2 ;;
    --extra) extra="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "replay-sweep.sh: unknown option $1" >&2; exit 2 ;;
    *) build="$1"; shift ;;
  esac
done
[ -n "$build" ] || { echo "usage: $0 [--seeds FIRST:LAST] [--extra N] [--jobs N] BUILD_DIR" >&2; exit 2; }
cmake --build "$build" --target voxa_replay_check -j "$jobs"
build=$(cd "$build" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
checker="$build/tests/replay/voxa_replay_check"
recorder="$build/tests/replay/voxa_block_recorder"
codepage="$build/codepage"

if [ ! -x "$checker" ] || [ ! -x "$recorder" ]; then
  echo "no replay checker in $build (was libfuse3-dev installed?)" >&2
  exit 1
fi

runs=$(mktemp -d /tmp/voxa-replay-sweep.XXXXXX)
trap 'rm -rf "$runs"' EXIT
# one file of arguments a run, one word a line; its output and status beside it
n=0
for seed in $(seq "${seeds%:*}" "${seeds#*:}"); do
  for file_system in ext4 ext4-journal xfs btrfs; do
    for tool in dos2lat_batch lat2dos_large unremark; do
      n=$((n + 1))
      case $tool in
        dos2lat_batch) program=("--program" "$codepage/dos2lat") ;;
        lat2dos_large) program=("--program" "$codepage/lat2dos") ;;
        unremark) program=("--program" "$build/unremark/unremark" "--words" "$source_dir/sample/lexique") ;;
      esac
      printf '%s\n' --file-system "$file_system" --tool "$tool" "${program[@]}" \
        --recorder "$recorder" --seed "$seed" --extra "$extra" >"$runs/$n.args"
    done
  done
done
run_one() {
  local args=()
  mapfile -t args <"$2/$3.args"
  if "$1" "${args[@]}" >"$2/$3.out" 2>&1; then echo pass; else echo fail; fi >"$2/$3.status"
}
export -f run_one
seq 1 "$n" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ "$checker" "$runs" {}
failed=0
for i in $(seq 1 "$n"); do
  tail -n 1 "$runs/$i.out"
  if [ "$(cat "$runs/$i.status")" != pass ]; then
    failed=$((failed + 1))
    echo "FAILED: $(tr '\n' ' ' <"$runs/$i.args")"
    cat "$runs/$i.out"
  fi
done
echo "$failed of $n runs failed"
[ "$failed" -eq 0 ]
