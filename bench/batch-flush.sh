#!/usr/bin/env bash
# The many-file rows of run-benchmarks.sh alone, on a directory of your choice (a loop-mounted
# ext4 with its journal, ext2 without one, tmpfs...): dos2lat on 1,000 files of 4 KB with a
# batch's files flushed at once (the default), with each file of a batch flushed in turn
# (VOXA_FLUSH_THREADS=1), and the same-work floor, run after run in turn; prints the medians of
# CPU (user + system) and wall time, and the medians of each run's ratios to the floor's and to
# the plain loop's, with their range.
#
#   bench/batch-flush.sh [--runs N] [--files N] [--threads N] BUILD_DIR SCRATCH_DIR
#
# --threads sets VOXA_FLUSH_THREADS for the first row (else the default: one a processor, at
# most 8).
set -euo pipefail

runs=11
files=1000
threads=""
while [ $# -gt 2 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --files) files="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    *) echo "batch-flush.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ $# -eq 2 ] || { echo "usage: bench/batch-flush.sh [--runs N] [--files N] [--threads N] BUILD_DIR SCRATCH_DIR" >&2; exit 2; }
build="$(cd "$1" && pwd)"
scratch="$(cd "$2" && pwd)/voxa-batch-flush"
cmake --build "$build" --target dos2lat voxa_bench_inputs voxa_bench_measure \
  voxa_bench_durable_same_work >/dev/null
meter="$build/bench/voxa_bench_measure"
rm -rf "$scratch"
mkdir -p "$scratch/inputs/many" "$scratch/work"
trap 'rm -rf "$scratch"' EXIT
"$build/bench/voxa_bench_inputs" ibm-text "$scratch/inputs/ibm.txt" $((files * 4096)) >/dev/null
head -c $((files * 4096)) "$scratch/inputs/ibm.txt" |
  split -b 4096 -d -a 4 --additional-suffix=.txt - "$scratch/inputs/many/f"

# shellcheck disable=SC2016 # the $0 and $@ are the inner shell's
in_many='cd many && exec "$0" "$@" *.txt >/dev/null'
names=(at_once plain floor)
declare -A command
command[at_once]="env ${threads:+VOXA_FLUSH_THREADS=$threads} $build/codepage/dos2lat"
command[plain]="env VOXA_FLUSH_THREADS=1 $build/codepage/dos2lat"
command[floor]="$build/bench/voxa_bench_durable_same_work"
declare -A label=(
  [at_once]="dos2lat, batch flushed at once"
  [plain]="dos2lat, each file of a batch flushed in turn (VOXA_FLUSH_THREADS=1)"
  [floor]="the same-work floor (voxa_bench_durable_same_work)"
)
for name in "${names[@]}"; do : >"$scratch/$name"; done
for ((i = 0; i < runs; i++)); do
  for name in "${names[@]}"; do
    rm -rf "${scratch:?}/work/many"
    cp -r "$scratch/inputs/many" "$scratch/work/many"
    sync
    # shellcheck disable=SC2086 # the command's words
    (cd "$scratch/work" && "$meter" -- sh -c "$in_many" ${command[$name]}) >>"$scratch/$name"
  done
done

median() { # median NAME: "cpu wall"
  awk '{ print $1 + $2, $3 }' "$scratch/$1" | awk '
    { c[NR] = $1; w[NR] = $2 }
    function med(a, n,   i, j, t) {
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    END { printf "%.3f %.3f", med(c, NR), med(w, NR) }'
}
ratio() { # ratio NAME BASE COLUMN(cpu|wall): "median (lowest-highest)" of the runs' ratios
  paste "$scratch/$1" "$scratch/$2" | awk -v c="$3" '
    { r[NR] = c == "cpu" ? ($1 + $2) / ($8 + $9) : $3 / $10 }
    END {
      for (i = 1; i <= NR; i++) for (j = i + 1; j <= NR; j++) if (r[j] < r[i]) { t = r[i]; r[i] = r[j]; r[j] = t }
      m = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
      printf "%.2f (%.2f–%.2f)", m, r[1], r[NR]
    }'
}
fs=$(df -T "$scratch" | awk 'NR == 2 { print $2 }')
echo "$files files of 4 KB on $fs ($scratch), $runs runs in turn, $(nproc) CPUs"
echo
echo "| command | CPU (s) | wall (s) | CPU ÷ floor | wall ÷ floor | CPU ÷ plain loop | wall ÷ plain loop |"
echo "|---|---|---|---|---|---|---|"
for name in "${names[@]}"; do
  read -r cpu wall <<<"$(median "$name")"
  echo "| ${label[$name]} | $cpu | $wall | $(ratio "$name" floor cpu) | $(ratio "$name" floor wall) |" \
    "$(ratio "$name" plain cpu) | $(ratio "$name" plain wall) |"
done
