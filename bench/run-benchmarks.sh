#!/usr/bin/env bash
# Times dos2lat, lat2dos, unremark, numstrip and headmark against the usual tools for the same
# jobs and against the floor under them, the same durable replacement without any converting
# (dd with conv=fsync into a new file, then mv over the old one), and prints a markdown table per
# program: medians of CPU time (user + system), wall time and peak memory, each command's CPU and
# wall time over the floor's and its CPU time over ours (medians of the ratios run by run).
#
#   bench/run-benchmarks.sh [--runs N] [--size-scale F] [--warm MIB] [--scratch DIR]
#                           [--no-install] [--against OTHER_BUILD] BUILD_DIR
#
# BUILD_DIR is a build tree configured with the benchmarks (the default when Google Benchmark is
# installed, else -DVOXA_BUILD_BENCHMARKS=ON); what is missing in it is built first. The inputs
# are a 128 MiB code page 437 text with CR LF line ends, a 64 MiB word list in 26 letter files,
# both made of French words, and a word list with three lines of 1 GiB (a comment, a word, and a
# word ending in a digit, which numstrip writes and takes back); --size-scale multiplies all the
# sizes, and BENCH_SMALL=1 in the environment makes them about 1 MiB (8 MiB lines), for CI. Each run gets a fresh copy of its input, and just
# before it starts MIB of fresh memory is touched and freed (8 times the text, at least 64 MiB;
# 0: none): a virtual machine whose host takes back freed memory otherwise times its host's page
# faults more than the command. Peers that are missing are installed from Debian with apt-get,
# unless --no-install is given; a peer that cannot be had is left out of its table. --against
# adds the converter of OTHER_BUILD (a build of an earlier commit) as a row beside ours in the
# converter's tables, and a table of the instructions both execute (bench/cost-guard.sh
# --against, when valgrind can count them here).
set -euo pipefail

runs=5
scale=1
warm=""
scratch=""
install=yes
against=""
build=""
if [ -n "${BENCH_SMALL:-}" ] && [ "${BENCH_SMALL}" != 0 ]; then
  scale=0.0078125 # 1 MiB of text
fi
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --size-scale) scale="$2"; shift 2 ;;
    --warm) warm="$2"; shift 2 ;;
    --scratch) scratch="$2"; shift 2 ;;
    --no-install) install=no; shift ;;
    --against) against="$(cd "$2" && pwd)"; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "run-benchmarks.sh: unknown option $1" >&2; exit 2 ;;
    *) build="$1"; shift ;;
  esac
done
if [ -z "$build" ]; then
  echo "usage: bench/run-benchmarks.sh [--runs N] [--size-scale F] [--warm MIB] [--scratch DIR]" \
    "[--no-install] [--against OTHER_BUILD] BUILD_DIR" >&2
  exit 2
fi
build="$(cd "$build" && pwd)"

# ---- what is measured, and the peers

floors=(durable_copies durable_batch_started durable_batch durable_syncfs durable_range_wait
  durable_same_work)
if ! cmake --build "$build" --target dos2lat headmark numstrip unremark voxa_bench_inputs \
  voxa_bench_measure "${floors[@]/#/voxa_bench_}" >/dev/null; then
  echo "run-benchmarks.sh: cannot build the programs in $build (configure it with" \
    "-DVOXA_BUILD_BENCHMARKS=ON)" >&2
  exit 1
fi
dos2lat="$build/codepage/dos2lat"
lat2dos="$build/codepage/lat2dos"
unremark="$build/unremark/unremark"
numstrip="$build/numstrip/numstrip"
headmark="$build/headmark/headmark"
inputs="$build/bench/voxa_bench_inputs"
meter="$build/bench/voxa_bench_measure"
durable="$build/bench/voxa_bench_durable_copies"
floor_bin="$build/bench/voxa_bench_"
# the commit a build was made from, to name its rows
commit_of() {
  local source
  source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt" 2>/dev/null)
  git -C "${source:-/nonexistent}" rev-parse --short=7 HEAD 2>/dev/null || echo "an earlier commit"
}
if [ -n "$against" ]; then
  for program in dos2lat lat2dos; do
    [ -x "$against/codepage/$program" ] ||
      { echo "run-benchmarks.sh: $against/codepage/$program is not built" >&2; exit 1; }
  done
  then_label="built at $(commit_of "$against")"
fi

missing=()
command -v dos2unix >/dev/null || missing+=(dos2unix)
command -v recode >/dev/null || missing+=(recode)
command -v iconv >/dev/null || missing+=(libc-bin)
[ -r /usr/share/dict/french ] || missing+=(wfrench) # the words of every input
if [ ${#missing[@]} -gt 0 ] && [ "$install" = yes ] && command -v apt-get >/dev/null; then
  echo "Installing ${missing[*]}..." >&2
  export DEBIAN_FRONTEND=noninteractive
  { apt-get update && apt-get install -y --no-install-recommends "${missing[@]}"; } >&2 ||
    echo "Could not install ${missing[*]}: those peers are left out." >&2
fi

# the machine's load when the runs start and end: other programs' work slows the timed ones
load_at_start=$(cut -d' ' -f1 /proc/loadavg 2>/dev/null || echo "?")

# ---- inputs

if [ -z "$scratch" ]; then
  scratch="$(mktemp -d "${TMPDIR:-/tmp}/voxa-bench.XXXXXX")"
  scratch_made=yes
  trap 'rm -rf "$scratch"' EXIT
fi
mkdir -p "$scratch"
text_size=$(awk -v s="$scale" 'BEGIN { printf "%d", 134217728 * s }')
list_size=$(awk -v s="$scale" 'BEGIN { printf "%d", 67108864 * s }')
line_size=$(awk -v s="$scale" 'BEGIN { printf "%d", 1073741824 * s }')
if [ -z "$warm" ]; then
  warm=$(awk -v b="$text_size" 'BEGIN { m = 8 * b / 1048576; printf "%d", (m < 64 ? 64 : m) }')
fi
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
mkdir -p "$scratch/inputs/lexique"
words=$("$inputs" ibm-text "$scratch/inputs/ibm.txt" "$text_size")
"$inputs" latin-text "$scratch/inputs/latin.txt" "$text_size" >/dev/null
"$inputs" word-list "$scratch/inputs/lexique" "$list_size" >/dev/null
french=""
mkdir -p "$scratch/inputs/french"
if "$inputs" french-list "$scratch/inputs/french" 0 >/dev/null; then
  french="$(cat "$scratch"/inputs/french/*.dic | wc -l) words, $(mib "$(cat "$scratch"/inputs/french/*.dic | wc -c)") MiB"
fi
mkdir -p "$scratch/inputs/long"
"$inputs" long-lines "$scratch/inputs/long" "$line_size"
printf 'o\n' >"$scratch/inputs/answer"
# many small files, cut from the texts: 1,000 of 4 KB (100 with BENCH_SMALL)
many=1000
if [ -n "${BENCH_SMALL:-}" ] && [ "${BENCH_SMALL}" != 0 ]; then
  many=100
fi
for kind in ibm latin; do
  mkdir -p "$scratch/inputs/many_$kind"
  head -c $((many * 4096)) "$scratch/inputs/$kind.txt" |
    split -b 4096 -d -a 4 --additional-suffix=.txt - "$scratch/inputs/many_$kind/f"
done
work="$scratch/work"
mkdir -p "$work"

# every input must be converted, not left as already in the other form: lat2dos leaves code page
# 437 text alone, with CR LF or LF
converts_all() { # converts_all PROGRAM FILE...: run once on copies, each file must be "termine."
  local program="$1" check="$scratch/check" file
  shift
  rm -rf "$check"
  mkdir -p "$check"
  for file in "$@"; do cp -r "$file" "$check/"; done
  local said left
  said=$(cd "$check" && find . -type f -name '*.txt' -print0 | sort -z | xargs -0 "$program" 2>&1) ||
    true
  left=$(grep -cv 'termine\.$' <<<"$said" || true)
  if [ "$left" != 0 ] || [ -z "$said" ]; then
    grep -v 'termine\.$' <<<"$said" | head -5 >&2
    echo "run-benchmarks.sh: $(basename "$program") does not convert every input" >&2
    exit 1
  fi
  rm -rf "$check"
}
converts_all "$build/codepage/dos2lat" "$scratch/inputs/ibm.txt" "$scratch/inputs/many_ibm"
converts_all "$build/codepage/lat2dos" "$scratch/inputs/latin.txt" "$scratch/inputs/many_latin"

# ---- running

results="$scratch/results"
commands="$scratch/commands"
mkdir -p "$results" "$commands"
declare -A label prepare finish

# add NAME PREPARE LABEL [--stdin FILE] [--stdout FILE] -- COMMAND...: PREPARE (a function) lays
# out fresh inputs in $work before each run of the command, which runs there under the meter.
add() {
  local name="$1"
  prepare[$name]="$2"
  label[$name]="$3"
  shift 3
  printf '%s\0' "$@" >"$commands/$name"
  : >"$results/$name"
}

# measure NAME...: the commands in turn, run after run, so that a slower spell of the machine
# falls on all of them alike and run i of one command can be set against run i of another; one
# line "user sys wall rss status warm_rate touch_rate" per run in NAME's results. The meter warms
# the memory last, right before the command: the host takes freed memory back within seconds.
measure() {
  local name args
  for ((i = 0; i < runs; i++)); do
    for name in "$@"; do
      [ -f "$commands/$name" ] || continue
      "${prepare[$name]}"
      sync
      mapfile -d '' -t args <"$commands/$name"
      (cd "$work" && "$meter" --warm "$warm" "${args[@]}" 2>>"$results/$name.log") \
        >>"$results/$name"
      [ -z "${finish[$name]:-}" ] || "${finish[$name]}"
    done
  done
}

fresh_ibm() { rm -rf "${work:?}"/*; cp "$scratch/inputs/ibm.txt" "$work/text"; }
fresh_latin() { rm -rf "${work:?}"/*; cp "$scratch/inputs/latin.txt" "$work/text"; }
fresh_list() { rm -rf "${work:?}"/*; cp -r "$scratch/inputs/lexique" "$work/lexique"; }
fresh_french() { rm -rf "${work:?}"/*; cp -r "$scratch/inputs/french" "$work/lexique"; }
fresh_long() { rm -rf "${work:?}"/*; cp -r "$scratch/inputs/long" "$work/lexique"; }
fresh_many_ibm() { rm -rf "${work:?}"/*; cp -r "$scratch/inputs/many_ibm" "$work/many"; }
fresh_many_latin() { rm -rf "${work:?}"/*; cp -r "$scratch/inputs/many_latin" "$work/many"; }
letters=()
for l in {a..z}; do letters+=("lexique/$l.dic"); done

have() { command -v "$1" >/dev/null; }

# median of column COLUMN (or "cpu" for user + sys) of NAME's runs
median() {
  local name="$1" column="$2"
  awk -v c="$column" '{ v = (c == "cpu") ? $1 + $2 : $c; print v }' "$results/$name" |
    sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# span NAME COLUMN: "lowest–highest" of COLUMN (or "cpu") over NAME's runs
span() {
  awk -v c="$2" '{ v = (c == "cpu") ? $1 + $2 : $c; print v }' "$results/$1" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR) printf "%.3f–%.3f", v[1], v[NR] }'
}

# ratio NAME BASE COLUMN: "median lowest highest" over the runs of NAME's figure over BASE's in
# the same run
ratio() {
  local name="$1" base="$2" column="$3"
  [ -s "$results/$base" ] || return 0
  awk -v c="$column" '
    { v = (c == "cpu") ? $1 + $2 : $c }
    FNR == NR { b[FNR] = v; next }
    FNR in b && b[FNR] > 0 { print v / b[FNR] }' "$results/$base" "$results/$name" |
    sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) exit; m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR] }'
}

failed() { awk '$5 != 0 { bad = 1 } END { exit !bad }' "$results/$1"; }

# table TITLE OURS FLOOR OTHER...: one markdown table of commands added and measured before.
table() {
  local title="$1" ours="$2" floor="$3"
  shift 3
  echo
  echo "### $title"
  echo
  echo "| command | CPU (s) | CPU range (s) | CPU ÷ floor | CPU ÷ ours | wall (s) | wall range (s) | wall ÷ floor | peak memory (MiB) | fresh memory (GiB/s) |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for name in "$ours" "$floor" "$@"; do
    [ -s "$results/$name" ] || continue
    if failed "$name"; then
      echo "| ${label[$name]} | failed | | | | | | | | |"
      continue
    fi
    # the label through the environment, which awk takes without escapes
    LABEL="${label[$name]}" awk -v c="$(median "$name" cpu)" -v w="$(median "$name" 3)" \
      -v cs="$(span "$name" cpu)" -v ws="$(span "$name" 3)" \
      -v r="$(median "$name" 4)" -v t="$(median "$name" 7)" \
      -v cf="$(ratio "$name" "$floor" cpu)" -v co="$(ratio "$name" "$ours" cpu)" \
      -v wf="$(ratio "$name" "$floor" 3)" '
      function fmt(x, p) {
        if (split(x, p, " ") < 3) return "—"
        return p[2] == p[3] ? sprintf("%.2f", p[1]) : sprintf("%.2f (%.2f–%.2f)", p[1], p[2], p[3])
      }
      BEGIN { printf "| %s | %.3f | %s | %s | %s | %.3f | %s | %s | %.1f | %.1f |\n",
              ENVIRON["LABEL"], c, cs, fmt(cf), fmt(co), w, ws, fmt(wf), r / 1024, t }'
  done
}

# over_idle NAME BASE: "median lowest highest" over the runs of NAME's wall time over BASE's wall
# plus CPU time in the same run: what a program given half of two CPUs should take at most
over_idle() {
  awk 'FNR == NR { b[FNR] = $3 + $1 + $2; next } FNR in b && b[FNR] > 0 { print $3 / b[FNR] }' \
    "$results/$2" "$results/$1" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) exit; m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR] }'
}

# shared_table TITLE NAME...: the rows of shared_rows, wall times idle and beside each load
shared_table() {
  local title="$1" name
  shift
  echo
  echo "### $title"
  echo
  echo "| command | CPU idle (s) | wall idle (s) | wall beside busy loops (s) | ÷ idle | ÷ (idle + CPU) | wall beside system-call loops (s) | ÷ idle | ÷ (idle + CPU) |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
  for name in "$@"; do
    [ -s "$results/shared_${name}_idle" ] || continue
    if failed "shared_${name}_idle" || failed "shared_${name}_busy" || failed "shared_${name}_calls"; then
      echo "| ${label[shared_${name}_idle]} | failed | | | | | | | |"
      continue
    fi
    LABEL="${label[shared_${name}_idle]}" awk -v c="$(median "shared_${name}_idle" cpu)" \
      -v w="$(median "shared_${name}_idle" 3)" -v ws="$(span "shared_${name}_idle" 3)" \
      -v b="$(median "shared_${name}_busy" 3)" -v bs="$(span "shared_${name}_busy" 3)" \
      -v bi="$(ratio "shared_${name}_busy" "shared_${name}_idle" 3)" \
      -v bc="$(over_idle "shared_${name}_busy" "shared_${name}_idle")" \
      -v s="$(median "shared_${name}_calls" 3)" -v ss="$(span "shared_${name}_calls" 3)" \
      -v si="$(ratio "shared_${name}_calls" "shared_${name}_idle" 3)" \
      -v sc="$(over_idle "shared_${name}_calls" "shared_${name}_idle")" '
      function fmt(x, p) {
        if (split(x, p, " ") < 3) return "—"
        return sprintf("%.2f (%.2f–%.2f)", p[1], p[2], p[3])
      }
      BEGIN { printf "| %s | %.3f | %.3f (%s) | %.3f (%s) | %s | %s | %.3f (%s) | %s | %s |\n",
              ENVIRON["LABEL"], c, w, ws, b, bs, fmt(bi), fmt(bc), s, ss, fmt(si), fmt(sc) }'
  done
}

# memory_of_ours: "lowest to highest" peak memory in MiB over every run of our programs
memory_of_ours() {
  local name
  for name in dos2lat lat2dos dos2lat_many lat2dos_many unremark numstrip headmark unremark_fr \
    numstrip_fr headmark_fr unremark_long numstrip_long headmark_long; do
    [ -s "$results/$name" ] && cat "$results/$name"
  done | awk 'NF >= 7 { print $4 / 1024 }' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR) printf "%.1f to %.1f", v[1], v[NR] }'
}

# spread COLUMN: "lowest to highest (median m)" of COLUMN over every run of every command
spread() {
  local file
  for file in "$results"/*; do
    case "$file" in *.log) ;; *) cat "$file" ;; esac
  done | awk -v c="$1" 'NF >= 7 { print $c }' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR) printf "%.1f to %.1f (median %.1f)", v[1], v[NR], v[int((NR + 1) / 2)] }'
}

# ---- dos2lat and lat2dos

# add_converter SIDE NAME PROGRAM RECODING: ours on the SIDE text, the plain copies set against it
# (among them what a durable replacement costs without any converting: the floor under ours),
# and recode making the same change
add_converter() {
  local side="$1" name="$2" program="$3" recoding="$4"
  add "$name" "fresh_$side" "\`$name text\`" --stdout /dev/null -- "$program" text
  add "cat_$side" "fresh_$side" "\`cat text > out\`" --stdout out -- cat text
  add "dd_$side" "fresh_$side" "\`dd if=text of=out bs=1M conv=fsync\`" \
    -- dd if=text of=out bs=1M conv=fsync status=none
  add "floor_$side" "fresh_$side" "\`dd if=text of=new bs=1M conv=fsync && mv new text\`" \
    -- sh -c 'dd if=text of=new bs=1M conv=fsync status=none && mv new text'
  ! have recode || add "recode_$side" "fresh_$side" "\`recode $recoding text\`" \
    -- recode "$recoding" text
}

add_converter ibm dos2lat "$dos2lat" ibmpc..latin1
[ -z "$against" ] || add dos2lat_then fresh_ibm "\`dos2lat text\`, $then_label" \
  --stdout /dev/null -- "$against/codepage/dos2lat" text
have dos2unix && add dos2unix fresh_ibm "\`dos2unix -iso -437 text\`" \
  -- dos2unix -q -iso -437 text
have iconv && add iconv_ibm fresh_ibm "\`iconv -f CP437 -t ISO-8859-1 text \\| tr -d '\\r' > out\`" \
  -- sh -c 'iconv -f CP437 -t ISO-8859-1 text | tr -d "\r" > out'
measure dos2lat floor_ibm dos2lat_then cat_ibm dd_ibm dos2unix recode_ibm iconv_ibm

add_converter latin lat2dos "$lat2dos" latin1..ibmpc
[ -z "$against" ] || add lat2dos_then fresh_latin "\`lat2dos text\`, $then_label" \
  --stdout /dev/null -- "$against/codepage/lat2dos" text
have unix2dos && add unix2dos fresh_latin "\`unix2dos -iso -437 text\`" \
  -- unix2dos -q -iso -437 text
have iconv && add iconv_latin fresh_latin \
  "\`iconv -c -f ISO-8859-1 -t CP437 text \\| sed 's/\$/\\r/' > out\`" \
  -- sh -c 'iconv -c -f ISO-8859-1 -t CP437 text | sed "s/\$/\r/" > out'
measure lat2dos floor_latin lat2dos_then cat_latin dd_latin unix2dos recode_latin iconv_latin

# ---- many small files: ours in batches, and built to put each file in place alone (the way
# they ran before), against a floor that does our durable work in our order in one process and
# nothing more, beside the plain durable copies and the other ways to the disk

source_dir="$(cd "$(dirname "$0")/.." && pwd)"
alone_build="$scratch/one-at-a-time"
alone=""
if cmake -S "$source_dir" -B "$alone_build" -DVOXA_BATCH_FILES=1 -DVOXA_BUILD_TESTS=OFF \
  >/dev/null && cmake --build "$alone_build" --target dos2lat unremark >/dev/null; then
  alone="$alone_build"
fi
# shellcheck disable=SC2016 # the $0 and $@ are the inner shell's
in_many='cd many && exec "$0" "$@" *.txt >/dev/null'
many_desc="$many files of 4 KB"
# many_rows PROGRAM KIND PEER TEXT: ours (a batch's files flushed at once), the same-work floor,
# ours flushing each file of a batch in turn, ours one at a time, the plain floor and the peer on
# the KIND (ibm or latin) files; TEXT names the peer's command
many_rows() {
  local program="$1" kind="$2" peer="$3" text="$4"
  add "${program}_many" "fresh_many_$kind" "\`$program *.txt\`, batch flushed at once" \
    -- sh -c "$in_many" "$build/codepage/$program"
  add "floor_same_$kind" "fresh_many_$kind" "one process, $batch_files at a time: $same_work" \
    -- sh -c "$in_many" "${floor_bin}durable_same_work"
  [ -z "$against" ] || add "${program}_many_then" "fresh_many_$kind" \
    "\`$program *.txt\`, $then_label" -- sh -c "$in_many" "$against/codepage/$program"
  add "${program}_many_plain" "fresh_many_$kind" \
    "\`$program *.txt\`, each file of a batch flushed in turn (\`VOXA_FLUSH_THREADS=1\`)" \
    -- sh -c "$in_many" env VOXA_FLUSH_THREADS=1 "$build/codepage/$program"
  [ -n "$alone" ] && add "${program}_many_alone" "fresh_many_$kind" \
    "\`$program *.txt\`, each file put in place alone" -- sh -c "$in_many" \
    "$alone/codepage/$program"
  add "floor_many_$kind" "fresh_many_$kind" \
    "one process: $many × (copy, flush, rename), the directory flushed once" \
    -- sh -c "$in_many" "$durable"
  have "$peer" && add "${peer}_many" "fresh_many_$kind" "\`$text *.txt\`" \
    -- sh -c "$in_many" "$peer" -q -iso -437
  # the other ways to the disk, in batches of ours (one flush a file stays ours)
  local variant
  for variant in "${floor_order[@]}"; do
    add "floor_many_${kind}_$variant" "fresh_many_$kind" "one process, $batch_files at a time: \
${floor_ways[$variant]}" -- sh -c "$in_many" "$floor_bin$variant"
  done
  measure "${program}_many" "floor_same_$kind" "${program}_many_then" "${program}_many_plain" \
    "floor_many_$kind" "${program}_many_alone" "${peer}_many" "${floor_order[@]/#/floor_many_${kind}_}"
}
same_work="our durable work alone (a new file without a name, its write-back started; a flush \
each; then name, exchange and removal each; one directory flush)"

batch_files=$(awk -F= '/^VOXA_BATCH_FILES:/ { print $2 }' "$build/CMakeCache.txt")
floor_order=(durable_batch_started durable_batch durable_syncfs durable_range_wait)
declare -A floor_ways=(
  [durable_batch_started]="written, each write-back started, then one flush a copy"
  [durable_batch]="written, then one flush a copy"
  [durable_syncfs]="written, then one syncfs"
  [durable_range_wait]="written, each write-back waited for, then one flush"
)
many_rows dos2lat ibm dos2unix "dos2unix -iso -437"
many_rows lat2dos latin unix2dos "unix2dos -iso -437"

# ---- many small files on two CPUs that other programs keep busy, as on a shared build machine:
# each command pinned to CPUs 0 and 1 alone, then beside a busy loop pinned to each, then beside
# a loop of tiny system calls pinned to each (the kind of load that makes a waking program wait
# for the next tick of the clock), run after run

load_pids=()
start_loads() { # start_loads COMMAND...: one COMMAND pinned to each of CPUs 0 and 1
  local cpu
  for cpu in 0 1; do
    taskset -c "$cpu" "$@" &
    load_pids+=($!)
  done
  sleep 0.2 # both running before the command starts
}
stop_loads() {
  [ ${#load_pids[@]} -gt 0 ] || return 0
  kill "${load_pids[@]}" 2>/dev/null || true
  wait "${load_pids[@]}" 2>/dev/null || true
  load_pids=()
}
trap 'stop_loads' EXIT
[ -z "${scratch_made:-}" ] || trap 'stop_loads; rm -rf "$scratch"' EXIT
fresh_many_busy() { fresh_many_ibm && start_loads sh -c 'while :; do :; done'; }
fresh_many_calls() { fresh_many_ibm && start_loads dd if=/dev/zero of=/dev/null bs=64 status=none; }
shared=()
if have taskset && [ "$(nproc)" -ge 2 ]; then
  # shared_rows NAME LABEL PROGRAM: PROGRAM over the many files, pinned, idle and beside each load
  shared_rows() {
    local name="$1" text="$2" program="$3" load
    for load in idle busy calls; do
      add "shared_${name}_$load" "$([ $load = idle ] && echo fresh_many_ibm || echo "fresh_many_$load")" \
        "$text" -- taskset -c 0,1 sh -c "$in_many" "$program"
      [ $load = idle ] || finish[shared_${name}_$load]=stop_loads
    done
    shared+=("$name")
  }
  shared_rows ours "\`dos2lat *.txt\`" "$build/codepage/dos2lat"
  shared_rows floor_same "one process, $batch_files at a time: $same_work" \
    "${floor_bin}durable_same_work"
  shared_rows floor "one process: $many × (copy, flush, rename), the directory flushed once" \
    "$durable"
  shared_rows floor_started "one process, $batch_files at a time: \
${floor_ways[durable_batch_started]}" "${floor_bin}durable_batch_started"
  shared_rows floor_batch "one process, $batch_files at a time: ${floor_ways[durable_batch]}" \
    "${floor_bin}durable_batch"
  names=()
  for name in "${shared[@]}"; do names+=("shared_${name}_idle" "shared_${name}_busy" "shared_${name}_calls"); done
  measure "${names[@]}"
fi

# ---- the dictionary tools

export VOXA="$work/lexique"
answer="$scratch/inputs/answer"
add cat_list fresh_list "\`cat a.dic ... z.dic > out\`" --stdout out -- cat "${letters[@]}"
# shellcheck disable=SC2016 # the $f are the inner shell's
add floor_list fresh_list "26 × \`dd if=x.dic of=new bs=1M conv=fsync && mv new x.dic\`" \
  -- sh -c 'for f in "$@"; do dd if="$f" of="$f.new" bs=1M conv=fsync status=none &&
    mv "$f.new" "$f" || exit 1; done' sh "${letters[@]}"
# the same copies in one process, each letter on disk before the next, as the tools report them
add floor1_list fresh_list "one process: 26 × (copy, flush, rename, flush the directory)" \
  -- "$durable" --each "${letters[@]}"
add unremark fresh_list "\`unremark\`" --stdin "$answer" --stdout /dev/null -- "$unremark"
add sed_unremark fresh_list "\`sed -i\` dropping comments and empty lines" \
  -- sed -i -e 's/\r$//' -e '/^#/d' -e '/^$/d' "${letters[@]}"
add numstrip fresh_list "\`numstrip\`" --stdin "$answer" --stdout /dev/null -- "$numstrip"
add sed_numstrip fresh_list "\`sed -i\` dropping lines with a digit or a tab" \
  -- sed -i -e 's/\r$//' -e '/[0-9\t]/d' "${letters[@]}"
add headmark fresh_list "\`headmark\`" --stdin "$answer" --stdout /dev/null -- "$headmark"
# shellcheck disable=SC2016 # the $ is sed's
add sed_headmark fresh_list \
  "\`sed -i\` dropping comments and empty lines, adding a header and a footer" \
  -- sed -i -e 's/\r$//' -e '/^#/d' -e '/^$/d' -e '1i# Le Voxa' -e '$a# Fin de la lettre' \
  "${letters[@]}"
measure unremark floor_list floor1_list numstrip headmark cat_list sed_unremark sed_numstrip \
  sed_headmark

# the real French list, where the flushes to disk weigh most: ours write the letters ahead and
# flush them together, and built to put each letter in place alone (the way they ran before)
if [ -n "$french" ]; then
  add unremark_fr fresh_french "\`unremark\`" --stdin "$answer" --stdout /dev/null -- "$unremark"
  [ -n "$alone" ] && add unremark_fr_alone fresh_french \
    "\`unremark\`, each letter put in place alone" --stdin "$answer" --stdout /dev/null \
    -- "$alone/unremark/unremark"
  add floor1_fr fresh_french "one process: 26 × (copy, flush, rename, flush the directory)" \
    -- "$durable" --each "${letters[@]}"
  add numstrip_fr fresh_french "\`numstrip\`" --stdin "$answer" --stdout /dev/null -- "$numstrip"
  add headmark_fr fresh_french "\`headmark\`" --stdin "$answer" --stdout /dev/null -- "$headmark"
  measure unremark_fr floor1_fr unremark_fr_alone numstrip_fr headmark_fr
fi

# lines far longer than any buffer: the tools' memory must stay that of an ordinary list
# shellcheck disable=SC2016 # the $f are the inner shell's
add floor_long fresh_long "26 × \`dd if=x.dic of=new bs=1M conv=fsync && mv new x.dic\`" \
  -- sh -c 'for f in "$@"; do dd if="$f" of="$f.new" bs=1M conv=fsync status=none &&
    mv "$f.new" "$f" || exit 1; done' sh "${letters[@]}"
add unremark_long fresh_long "\`unremark\`" --stdin "$answer" --stdout /dev/null -- "$unremark"
add numstrip_long fresh_long "\`numstrip\`" --stdin "$answer" --stdout /dev/null -- "$numstrip"
add headmark_long fresh_long "\`headmark\`" --stdin "$answer" --stdout /dev/null -- "$headmark"
add sed_unremark_long fresh_long "\`sed -i\` dropping comments and empty lines" \
  -- sed -i -e 's/\r$//' -e '/^#/d' -e '/^$/d' "${letters[@]}"
add sed_numstrip_long fresh_long "\`sed -i\` dropping lines with a digit or a tab" \
  -- sed -i -e 's/\r$//' -e '/[0-9\t]/d' "${letters[@]}"
measure unremark_long floor_long numstrip_long headmark_long sed_unremark_long sed_numstrip_long

# ---- the report

cpu_model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null || true)
fs=$(df -T "$scratch" 2>/dev/null | awk 'NR == 2 { print $2 }')
# ext4 without a journal flushes each file's metadata itself, a journal by its own thread
device=$(df "$scratch" 2>/dev/null | awk 'NR == 2 { sub(".*/", "", $1); print $1 }')
if [ "$fs" = ext4 ] && [ -n "$device" ] && [ -d /proc/fs/jbd2 ]; then
  if compgen -G "/proc/fs/jbd2/$device-*" >/dev/null; then
    fs="$fs (with a journal)"
  else
    fs="$fs (without a journal)"
  fi
fi
echo "# Benchmark results"
echo
echo "Made by \`bash bench/run-benchmarks.sh --runs $runs${against:+ --against OTHER_BUILD} BUILD_DIR >"
echo "bench/RESULTS.md\`${against:+ (OTHER_BUILD built at $(commit_of "$against"))}; how the"
echo "figures are made and read is in [CONTRIBUTING.md](../CONTRIBUTING.md#speed)."
echo
echo "Medians of $runs runs on ${cpu_model:-this machine}, $(nproc) CPUs, Linux $(uname -r), on"
echo "${fs:-a} file system; inputs in the page cache, each run on a fresh copy. Words: $words."
echo "Ours write each new file without a name beside the old one, flush it to disk, name it and"
echo "exchange it with the old one. The floor (the second row) does that durable work without"
echo "converting: on one large file \`dd conv=fsync\` and \`mv\`; on many small files a program doing"
echo "our durable work in our order and nothing more; on the word lists one process making the same"
echo "durable copies. dos2unix, unix2dos, recode and \`sed -i\` replace the file without the flush;"
echo "the others write \`out\`. CPU is user + system time of the whole command; the ratios are"
echo "medians of the ratios of runs made one after the other, with their range. Our programs' peak"
echo "memory was $(memory_of_ours) MiB. Just before each run $warm MiB"
echo "of fresh memory were touched and freed: $(spread 6) GiB/s before the warming, $(spread 7) GiB/s"
echo "right after it (\"fresh memory\"; about 1 on a machine whose host has taken its free memory back)."
echo "Load average of the machine (one minute): $load_at_start when the runs began,"
echo "$(cut -d' ' -f1 /proc/loadavg 2>/dev/null || echo "?") when they ended, on $(nproc) CPUs."
table "dos2lat: $(mib "$text_size") MiB of code page 437 text with CR LF" dos2lat floor_ibm \
  dos2lat_then cat_ibm dd_ibm dos2unix recode_ibm iconv_ibm
table "lat2dos: $(mib "$text_size") MiB of ISO 8859-1 text with LF" lat2dos floor_latin \
  lat2dos_then cat_latin dd_latin unix2dos recode_latin iconv_latin
list_desc="$(mib "$list_size") MiB word list in 26 letter files, code page 437 with CR LF"
table "dos2lat: $many_desc of code page 437 text with CR LF" dos2lat_many floor_same_ibm \
  dos2lat_many_then dos2lat_many_plain floor_many_ibm dos2lat_many_alone dos2unix_many \
  "${floor_order[@]/#/floor_many_ibm_}"
table "lat2dos: $many_desc of ISO 8859-1 text with LF" lat2dos_many floor_same_latin \
  lat2dos_many_then lat2dos_many_plain floor_many_latin lat2dos_many_alone unix2dos_many \
  "${floor_order[@]/#/floor_many_latin_}"
[ ${#shared[@]} -gt 0 ] && shared_table "dos2lat: $many_desc of code page 437 text with CR LF, \
pinned to CPUs 0 and 1, idle and beside a busy program pinned to each" "${shared[@]}"
table "unremark: $list_desc" unremark floor1_list floor_list cat_list sed_unremark
table "numstrip: $list_desc" numstrip floor1_list floor_list cat_list sed_numstrip
table "headmark: $list_desc" headmark floor1_list floor_list cat_list sed_headmark
[ -n "$french" ] && table "unremark, numstrip, headmark: the words of wfrench ($french) in 26 \
letter files, code page 437 with CR LF" unremark_fr floor1_fr unremark_fr_alone numstrip_fr \
  headmark_fr
table "unremark, numstrip, headmark: three lines of $(mib "$line_size") MiB (a comment, a word, a word \
ending in a digit) in 26 letter files" unremark_long floor_long numstrip_long headmark_long \
  sed_unremark_long sed_numstrip_long
# instructions are the same on every run whatever the load: ours and the earlier build's
if [ -n "$against" ]; then
  echo
  echo "### Instructions executed, against the build at $(commit_of "$against")"
  echo
  echo "Counted by valgrind (\`bash bench/cost-guard.sh --against OTHER_BUILD BUILD_DIR\`, the cost"
  echo "guard's runs: 16 MiB of made-up text each way, 200 files of 4 KB, 16 MiB of UTF-16, unremark on"
  echo "the sample word list)."
  echo
  counted=$(bash "$(dirname "$0")/cost-guard.sh" --against "$against" "$build" 2>&1) || true
  grep '^|' <<<"$counted" || echo "Not counted here: $(tail -n 1 <<<"$counted")"
fi
# the batch flush's figures on other file systems come from bench/batch-flush.sh, run by hand on
# each (a journaled ext4 needs a mount of its own); kept beside this script like the real-text ones
batch_flush=$(dirname "$0")/batch-flush-results.md
if [ -f "$batch_flush" ]; then
  echo
  cat "$batch_flush"
fi
# the real-text figures come from bench/real-text-report.sh, which runs for long on texts of the
# machine's own; they are kept beside this script and carried into each new RESULTS.md
real_text=$(dirname "$0")/real-text-results.md
if [ -f "$real_text" ]; then
  echo
  cat "$real_text"
fi
