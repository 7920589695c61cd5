#!/usr/bin/env bash
# The cost guard: counts what a fixed set of runs costs and fails when a figure rises more than
# 10 % above its budget in bench/cost-budgets.txt. The figures are counts, not times, and come
# out the same on every run of the same build whatever the load of the machine:
#   instructions.*  instructions executed, counted by valgrind's cachegrind (--cache-sim=no)
#   calls.*         system calls by name and in all, counted by strace -c
# over these runs, each on inputs written afresh by voxa_bench_inputs (made-up words, so that
# every machine writes the same bytes):
#   dos2lat.16MiB     dos2lat on 16 MiB of code page 437 text with CR LF
#   lat2dos.16MiB     lat2dos on 16 MiB of ISO 8859-1 text with LF
#   dos2lat.200files  dos2lat on 200 files of 4 KB, the batched path (instructions and calls)
#   dos2lat.utf16     dos2lat refusing 16 MiB of UTF-16 with its byte order mark (both)
#   unremark.sample   unremark on the sample word list, answered "o"
#
#   bench/cost-guard.sh [--update | --against OTHER_BUILD] [--keep DIR] BUILD_DIR
#
# BUILD_DIR is a plain build (RelWithDebInfo, no sanitizers, not cross-built) of this tree on
# x86-64, the build the budgets were measured on; elsewhere the guard says why and exits 77
# (skipped). The programs run with VOXA_KERNEL=avx2: valgrind hides AVX-512, and a run that took
# whatever the processor offers would count another kernel on another machine. --update writes
# every figure as its new budget, with the commit it was measured at (followed by "+" when the
# tree had changes), for a change whose cost is earned; --keep leaves the runs' files in DIR.
# --against counts the instructions of the same runs with OTHER_BUILD's programs too (a build of
# an earlier commit, made the same way) and prints a table of both, instead of the budgets.
# Without valgrind or strace it exits 77, unless VOXA_REQUIRE_COST_GUARD=1 (CI) makes that a
# failure.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/.." && pwd)"
budgets="$here/cost-budgets.txt"
budgets_shown="bench/cost-budgets.txt"
tolerance=10 # percent above its budget a figure may rise
# calls a run that may come or go with who runs it, whatever the budget: a plain user's program
# looks at /proc/self/fd once to name its new files, which root does without
call_slack=2
update=no
against=""
keep=""
build=""
while [ $# -gt 0 ]; do
  case "$1" in
    --update) update=yes; shift ;;
    --keep) keep="$2"; shift 2 ;;
    --against) against="$(cd "$2" && pwd)"; shift 2 ;;
    -h | --help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    -*) echo "cost-guard.sh: unknown option $1" >&2; exit 2 ;;
    *) build="$1"; shift ;;
  esac
done
if [ -z "$build" ]; then
  echo "usage: bench/cost-guard.sh [--update | --against OTHER_BUILD] [--keep DIR] BUILD_DIR" >&2
  exit 2
fi
build="$(cd "$build" && pwd)"

skip() { # skip REASON: not a failure, unless CI requires the guard
  if [ "${VOXA_REQUIRE_COST_GUARD:-0}" = 1 ]; then
    echo "cost guard: cannot run: $1" >&2
    exit 1
  fi
  echo "cost guard skipped: $1"
  exit 77
}

# ---- what the figures need

[ "$(uname -m)" = x86_64 ] || skip "the budgets are those of x86-64 builds, this is $(uname -m)"
command -v valgrind >/dev/null || skip "valgrind is not installed (Debian's valgrind)"
command -v strace >/dev/null || skip "strace is not installed (Debian's strace)"
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
[ -f "$build/CMakeCache.txt" ] || { echo "cost-guard.sh: $build is no build tree" >&2; exit 2; }
[ "$(cache_value CMAKE_BUILD_TYPE)" = RelWithDebInfo ] ||
  skip "the budgets are those of a RelWithDebInfo build, $build is $(cache_value CMAKE_BUILD_TYPE)"
case "$(cache_value VOXA_SANITIZE)" in
  ON | on | TRUE | true | 1) skip "$build is built with the sanitizers" ;;
esac
dos2lat="$build/codepage/dos2lat"
lat2dos="$build/codepage/lat2dos"
unremark="$build/unremark/unremark"
inputs="$build/bench/voxa_bench_inputs"
report="$build/tests/voxa_cpu_report"
for program in "$dos2lat" "$lat2dos" "$unremark" "$inputs" "$report"; do
  [ -x "$program" ] || { echo "cost-guard.sh: $program is not built" >&2; exit 2; }
done
# the copier's and the converter's kernels as valgrind's processor offers them
kernels=$(env -i valgrind --tool=none -q "$report")
for table in copier kernels; do
  grep -Eq "^$table:.* avx2( |$)" <<<"$kernels" ||
    skip "valgrind's processor does not run the $table's avx2 kernel here: $kernels"
done

# ---- the runs

if [ -n "$keep" ]; then
  mkdir -p "$keep"
  scratch="$(cd "$keep" && pwd)"
else
  # a name of fixed length: the programs' paths are part of what they count
  scratch="$(mktemp -d "/tmp/voxa-cost.XXXXXX")"
  trap 'rm -rf "$scratch"' EXIT
fi
figures="$scratch/figures"
: >"$figures"
mkdir -p "$scratch/inputs"
"$inputs" --made-up ibm-text "$scratch/inputs/ibm.txt" 16777216 >/dev/null
"$inputs" --made-up latin-text "$scratch/inputs/latin.txt" 16777216 >/dev/null
"$inputs" --made-up utf16-text "$scratch/inputs/utf16.txt" 16777216 >/dev/null
mkdir -p "$scratch/inputs/many"
"$inputs" --made-up ibm-files "$scratch/inputs/many" 200 >/dev/null
printf 'o\n' >"$scratch/inputs/answer"

# fresh_run KIND: $scratch/run laid out anew for a run on KIND
fresh_run() {
  rm -rf "$scratch/run"
  mkdir -p "$scratch/run"
  case "$1" in
    ibm) cp "$scratch/inputs/ibm.txt" "$scratch/run/text" ;;
    latin) cp "$scratch/inputs/latin.txt" "$scratch/run/text" ;;
    utf16) cp "$scratch/inputs/utf16.txt" "$scratch/run/text" ;;
    many) cp "$scratch/inputs/many"/*.txt "$scratch/run/" ;;
    sample) cp -r "$source_dir/sample/lexique" "$scratch/run/lexique" ;;
  esac
}

# The same few variables for every run, whatever the caller's: the programs read them. Eight
# threads flush a batch's files, the default on a machine of eight processors or more, on any.
clean_env=(env -i PATH=/usr/bin:/bin LC_ALL=C VOXA_KERNEL=avx2 VOXA_FLUSH_THREADS=8
  "VOXA=$scratch/run/lexique")

# run_checked NAME EXPECTED_STATUS EXPECTED_OUTPUT COUNTER... -- PROGRAM ARGS...: PROGRAM under
# the counter in $scratch/run, its answer "o" on standard input; its exit status and the last
# line of its output must be the expected ones, or the run did not take the path it is meant to
# measure.
run_checked() {
  local name="$1" want_status="$2" want_output="$3" status=0
  shift 3
  (cd "$scratch/run" && "${clean_env[@]}" "$@" <"$scratch/inputs/answer" \
    >"$scratch/$name.out" 2>"$scratch/$name.err") || status=$?
  # an earlier build may answer otherwise (it may convert what this one refuses)
  [ "$want_status" != any ] || return 0
  if [ "$status" != "$want_status" ] || ! tail -n 1 "$scratch/$name.out" | grep -q "$want_output"; then
    echo "cost guard: the run $name went wrong: status $status (expected $want_status)," \
      "its last line should end in \"$want_output\":" >&2
    tail -n 3 "$scratch/$name.out" "$scratch/$name.err" >&2
    exit 1
  fi
}

# instructions NAME KIND STATUS OUTPUT PROGRAM ARGS...
instructions() {
  local name="$1" kind="$2" status="$3" output="$4"
  shift 4
  fresh_run "$kind"
  run_checked "instructions.$name" "$status" "$output" valgrind --tool=cachegrind \
    --cache-sim=no --cachegrind-out-file=/dev/null "--log-file=$scratch/instructions.$name.log" \
    "$@"
  local count
  count=$(sed -n 's/.*I *refs: *\([0-9,]*\).*/\1/p' "$scratch/instructions.$name.log" | tr -d ,)
  [ -n "$count" ] || { echo "cost guard: valgrind counted nothing for $name" >&2; exit 1; }
  echo "instructions.$name $count" >>"${figures_to:-$figures}"
}

# calls NAME KIND STATUS OUTPUT PROGRAM ARGS...: one figure a system call, and their total
calls() {
  local name="$1" kind="$2" status="$3" output="$4"
  shift 4
  fresh_run "$kind"
  run_checked "calls.$name" "$status" "$output" strace -f -c -U calls,name \
    -o "$scratch/calls.$name.log" "$@"
  awk -v n="calls.$name" '$1 ~ /^[0-9]+$/ { print n "." $2, $1 }' "$scratch/calls.$name.log" |
    sort >>"$figures"
  grep -q "^calls\.$name\.total " "$figures" ||
    { echo "cost guard: strace counted nothing for $name" >&2; exit 1; }
}

done_line='termine\.$'
refused_line='en UTF-16, laisse intact !$'
many_files=("$scratch"/inputs/many/*.txt)
many_files=("${many_files[@]##*/}")
# instruction_runs BUILD [any]: the instruction runs with BUILD's programs; "any" takes whatever
# they answer, for an earlier build that may convert what this one refuses
instruction_runs() {
  local programs="$1" ok=0 refused=1 done_said="$done_line" refused_said="$refused_line"
  local finished='fini\.$'
  if [ "${2:-}" = any ]; then
    ok=any refused=any done_said="" refused_said="" finished=""
  fi
  instructions dos2lat.16MiB ibm "$ok" "$done_said" "$programs/codepage/dos2lat" text
  instructions lat2dos.16MiB latin "$ok" "$done_said" "$programs/codepage/lat2dos" text
  instructions dos2lat.200files many "$ok" "$done_said" "$programs/codepage/dos2lat" \
    "${many_files[@]}"
  instructions dos2lat.utf16 utf16 "$refused" "$refused_said" "$programs/codepage/dos2lat" text
  instructions unremark.sample sample "$ok" "$finished" "$programs/unremark/unremark"
}
instruction_runs "$build"

# ---- against an earlier build: the same instruction runs with its programs, and both figures

if [ -n "$against" ]; then
  for program in codepage/dos2lat codepage/lat2dos unremark/unremark; do
    [ -x "$against/$program" ] || { echo "cost-guard.sh: $against/$program is not built" >&2; exit 2; }
  done
  figures_to="$scratch/figures.against"
  : >"$figures_to"
  instruction_runs "$against" any
  source_of() { sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt"; }
  commit_of() { git -C "$(source_of "$1")" rev-parse --short=12 HEAD 2>/dev/null || echo "?"; }
  echo "| run | instructions, $(commit_of "$build") | instructions, $(commit_of "$against") | ratio |"
  echo "|---|---:|---:|---:|"
  awk 'FNR == NR { theirs[$1] = $2; next }
    $1 in theirs { printf "| %s | %d | %d | %.2f |\n", substr($1, 14), $2, theirs[$1], $2 / theirs[$1] }' \
    "$figures_to" "$figures"
  exit 0
fi

calls dos2lat.200files many 0 "$done_line" "$dos2lat" "${many_files[@]}"
calls dos2lat.utf16 utf16 1 "$refused_line" "$dos2lat" text

# ---- against the budgets

commit=$(git -C "$source_dir" rev-parse --short=12 HEAD 2>/dev/null || echo unknown)
if [ -n "$(git -C "$source_dir" status --porcelain -- . ":!$budgets_shown" 2>/dev/null)" ]; then
  commit="$commit+" # measured on changes not yet committed on top of it
fi

if [ "$update" = yes ]; then
  {
    # the comment at the head of the file stays as it is
    [ ! -f "$budgets" ] || awk '/^#/ { print; next } { exit }' "$budgets"
    echo
    awk -v c="$commit" '{ print $1, $2, c }' "$figures"
  } >"$budgets.new"
  mv "$budgets.new" "$budgets"
  echo "cost guard: $(wc -l <"$figures") budgets written to $budgets_shown, measured at $commit"
  exit 0
fi

[ -f "$budgets" ] || { echo "cost guard: $budgets_shown is missing" >&2; exit 1; }
awk -v tolerance="$tolerance" -v slack="$call_slack" -v file="$budgets_shown" '
  function pretty(n,   s, out) { # 1234567 as 1,234,567
    s = sprintf("%d", n); out = ""
    while (length(s) > 3) { out = "," substr(s, length(s) - 2) out; s = substr(s, 1, length(s) - 3) }
    return s out
  }
  FNR == NR { if ($0 !~ /^#/ && NF >= 2) { budget[$1] = $2; at[$1] = $3 } next }
  {
    name = $1; value = $2
    calls = name ~ /^calls\./
    if (!(name in budget) && calls && value <= slack) {
      printf "cost guard: %s = %s, no budget, within the %d calls a run may differ by\n",
        name, pretty(value), slack
      next
    }
    if (!(name in budget)) {
      printf "cost guard: %s = %s has no budget: add the line \"%s %s COMMIT\" to %s\n",
        name, pretty(value), name, value, file
      failed = 1
      next
    }
    seen[name] = 1
    limit = budget[name] * (1 + tolerance / 100)
    if (calls && limit < budget[name] + slack) limit = budget[name] + slack
    change = budget[name] > 0 ? sprintf("%+.1f %%", 100 * (value - budget[name]) / budget[name]) : "new"
    if (value > limit) {
      printf "cost guard: %s = %s, budget %s (measured at %s): %s, more than %d %% above; the budget is in %s\n",
        name, pretty(value), pretty(budget[name]), at[name], change, tolerance, file
      failed = 1
    } else if (value < budget[name] * (1 - tolerance / 100)) {
      printf "cost guard: %s = %s, budget %s: %s, lower its budget in %s\n",
        name, pretty(value), pretty(budget[name]), change, file
    } else {
      printf "cost guard: %s = %s, budget %s: %s\n", name, pretty(value), pretty(budget[name]), change
    }
  }
  END {
    for (name in budget) {
      if (!(name in seen)) printf "cost guard: %s is no longer counted: remove its line from %s\n", name, file
    }
    if (failed) {
      printf "cost guard: FAILED. A rise that the change earns is a new budget in %s, in the same commit and said why (bash bench/cost-guard.sh --update BUILD_DIR writes every figure anew).\n", file
      exit 1
    }
    print "cost guard: every figure within " tolerance " % of its budget"
  }' "$budgets" "$figures"
