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
[ -x "$checker" ] && [ -x "$recorder" ] || { echo "no replay checker in $build (libfuse3-dev?)" >&2; exit 1; }

runs=$(mktemp -d /tmp/voxa-replay-sweep.XXXXXX)
trap 'rm -rf "$runs"' EXIT
for seed in $(seq "${seeds%:*}" "${seeds#*:}"); do
  for file_system in ext4 ext4-journal xfs btrfs; do
    common="--file-system $file_system --recorder $recorder --seed $seed --extra $extra"
    echo "$common --tool dos2lat_batch --program $codepage/dos2lat"
    echo "$common --tool lat2dos_large --program $codepage/lat2dos"
    echo "$common --tool unremark --program $build/unremark/unremark --words $source_dir/sample/lexique"
  done
done >"$runs/list"
# one line a run; its output goes to a file of its own, shown when it fails
n=0
while read -r line; do
  n=$((n + 1))
  echo "$line" >"$runs/$n.args"
done <"$runs/list"
seq 1 "$n" | xargs -P "$jobs" -I{} sh -c \
  '# shellcheck disable=SC2046
   if "$0" $(cat "$1/$2.args") >"$1/$2.out" 2>&1; then echo pass >"$1/$2.status";
   else echo fail >"$1/$2.status"; fi' "$checker" "$runs" {}
failed=0
for i in $(seq 1 "$n"); do
  tail -n 1 "$runs/$i.out"
  if [ "$(cat "$runs/$i.status")" != pass ]; then
    failed=$((failed + 1))
    echo "FAILED: $(cat "$runs/$i.args")"
    cat "$runs/$i.out"
  fi
done
echo "$failed of $n runs failed"
[ "$failed" -eq 0 ]
