#!/usr/bin/env bash
# Times dos2lat, lat2dos, unremark, numstrip and headmark against the usual tools for the same
# jobs, and prints a markdown table per program: medians of CPU time (user + system), wall time
# and peak memory, and each peer's CPU time as a multiple of ours.
#
#   bench/run-benchmarks.sh [--runs N] [--size-scale F] [--scratch DIR] [--no-install] BUILD_DIR
#
# BUILD_DIR is a build tree configured with the benchmarks (the default when Google Benchmark is
# installed, else -DVOXA_BUILD_BENCHMARKS=ON); what is missing in it is built first. The inputs
# are a 128 MiB code page 437 text with CR LF line ends and a 64 MiB word list in 26 letter
# files, both made of French words; --size-scale multiplies both sizes, and BENCH_SMALL=1 in the
# environment makes them about 1 MiB, for CI. Each run gets a fresh copy of its input. Peers
# that are missing are installed from Debian with apt-get, unless --no-install is given; a peer
# that cannot be had is left out of its table.
set -euo pipefail

runs=5
scale=1
scratch=""
install=yes
build=""
if [ -n "${BENCH_SMALL:-}" ] && [ "${BENCH_SMALL}" != 0 ]; then
  scale=0.0078125 # 1 MiB of text
fi
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --size-scale) scale="$2"; shift 2 ;;
    --scratch) scratch="$2"; shift 2 ;;
    --no-install) install=no; shift ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "run-benchmarks.sh: unknown option $1" >&2; exit 2 ;;
    *) build="$1"; shift ;;
  esac
done
if [ -z "$build" ]; then
  echo "usage: bench/run-benchmarks.sh [--runs N] [--size-scale F] [--scratch DIR] [--no-install] BUILD_DIR" >&2
  exit 2
fi
build="$(cd "$build" && pwd)"

# ---- what is measured, and the peers

if ! cmake --build "$build" --target dos2lat headmark numstrip unremark voxa_bench_inputs \
  voxa_bench_measure >/dev/null; then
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

missing=()
command -v dos2unix >/dev/null || missing+=(dos2unix)
command -v recode >/dev/null || missing+=(recode)
command -v iconv >/dev/null || missing+=(libc-bin)
if [ ${#missing[@]} -gt 0 ] && [ "$install" = yes ] && command -v apt-get >/dev/null; then
  echo "Installing ${missing[*]}..." >&2
  export DEBIAN_FRONTEND=noninteractive
  { apt-get update && apt-get install -y --no-install-recommends "${missing[@]}"; } >&2 ||
    echo "Could not install ${missing[*]}: those peers are left out." >&2
fi

# ---- inputs

if [ -z "$scratch" ]; then
  scratch="$(mktemp -d "${TMPDIR:-/tmp}/voxa-bench.XXXXXX")"
  trap 'rm -rf "$scratch"' EXIT
fi
mkdir -p "$scratch"
text_size=$(awk -v s="$scale" 'BEGIN { printf "%d", 134217728 * s }')
list_size=$(awk -v s="$scale" 'BEGIN { printf "%d", 67108864 * s }')
mkdir -p "$scratch/inputs/lexique"
words=$("$inputs" ibm-text "$scratch/inputs/ibm.txt" "$text_size")
"$inputs" latin-text "$scratch/inputs/latin.txt" "$text_size" >/dev/null
"$inputs" word-list "$scratch/inputs/lexique" "$list_size" >/dev/null
printf 'o\n' >"$scratch/inputs/answer"
work="$scratch/work"
mkdir -p "$work"

mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }

# ---- running

results="$scratch/results"
commands="$scratch/commands"
mkdir -p "$results" "$commands"
declare -A label prepare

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
# falls on all of them alike; one line "user sys wall rss status" per run in NAME's results.
measure() {
  local name args
  for ((i = 0; i < runs; i++)); do
    for name in "$@"; do
      [ -f "$commands/$name" ] || continue
      "${prepare[$name]}"
      sync
      mapfile -d '' -t args <"$commands/$name"
      (cd "$work" && "$meter" "${args[@]}" 2>>"$results/$name.log") >>"$results/$name"
    done
  done
}

fresh_ibm() { rm -rf "${work:?}"/*; cp "$scratch/inputs/ibm.txt" "$work/text"; }
fresh_latin() { rm -rf "${work:?}"/*; cp "$scratch/inputs/latin.txt" "$work/text"; }
fresh_list() { rm -rf "${work:?}"/*; cp -r "$scratch/inputs/lexique" "$work/lexique"; }
letters=()
for l in {a..z}; do letters+=("lexique/$l.dic"); done

have() { command -v "$1" >/dev/null; }

# median of column COLUMN (or "cpu" for user + sys) of NAME's runs
median() {
  local name="$1" column="$2"
  awk -v c="$column" '{ v = (c == "cpu") ? $1 + $2 : $c; print v }' "$results/$name" |
    sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

failed() { awk '$5 != 0 { bad = 1 } END { exit !bad }' "$results/$1"; }

# table TITLE OURS PEER...: one markdown table of commands added and measured before.
table() {
  local title="$1" ours="$2"
  shift 2
  local ours_cpu
  ours_cpu=$(median "$ours" cpu)
  echo
  echo "### $title"
  echo
  echo "| command | CPU (s) | CPU ÷ ours | wall (s) | peak memory (MiB) |"
  echo "|---|---:|---:|---:|---:|"
  for name in "$ours" "$@"; do
    [ -s "$results/$name" ] || continue
    if failed "$name"; then
      echo "| ${label[$name]} | failed | | | |"
      continue
    fi
    local cpu wall rss
    cpu=$(median "$name" cpu)
    wall=$(median "$name" 3)
    rss=$(median "$name" 4)
    # the label through the environment, which awk takes without escapes
    LABEL="${label[$name]}" awk -v c="$cpu" -v o="$ours_cpu" -v w="$wall" -v r="$rss" \
      'BEGIN { printf "| %s | %.3f | %.2f | %.3f | %.1f |\n", ENVIRON["LABEL"], c, (o > 0 ? c / o : 0), w, r / 1024 }'
  done
}

# ---- dos2lat and lat2dos

add dos2lat fresh_ibm "\`dos2lat text\`" --stdout /dev/null -- "$dos2lat" text
add cat_ibm fresh_ibm "\`cat text > out\`" --stdout out -- cat text
add dd_ibm fresh_ibm "\`dd if=text of=out bs=1M conv=fsync\`" \
  -- dd if=text of=out bs=1M conv=fsync status=none
# what a durable replacement costs without any converting: the floor under ours
add floor_ibm fresh_ibm "\`dd if=text of=new bs=1M conv=fsync && mv new text\`" \
  -- sh -c 'dd if=text of=new bs=1M conv=fsync status=none && mv new text'
have dos2unix && add dos2unix fresh_ibm "\`dos2unix -iso -437 text\`" \
  -- dos2unix -q -iso -437 text
have recode && add recode_ibm fresh_ibm "\`recode ibmpc..latin1 text\`" \
  -- recode ibmpc..latin1 text
have iconv && add iconv_ibm fresh_ibm "\`iconv -f CP437 -t ISO-8859-1 text \\| tr -d '\\r' > out\`" \
  -- sh -c 'iconv -f CP437 -t ISO-8859-1 text | tr -d "\r" > out'
measure dos2lat cat_ibm dd_ibm floor_ibm dos2unix recode_ibm iconv_ibm

add lat2dos fresh_latin "\`lat2dos text\`" --stdout /dev/null -- "$lat2dos" text
add cat_latin fresh_latin "\`cat text > out\`" --stdout out -- cat text
add dd_latin fresh_latin "\`dd if=text of=out bs=1M conv=fsync\`" \
  -- dd if=text of=out bs=1M conv=fsync status=none
add floor_latin fresh_latin "\`dd if=text of=new bs=1M conv=fsync && mv new text\`" \
  -- sh -c 'dd if=text of=new bs=1M conv=fsync status=none && mv new text'
have unix2dos && add unix2dos fresh_latin "\`unix2dos -iso -437 text\`" \
  -- unix2dos -q -iso -437 text
have recode && add recode_latin fresh_latin "\`recode latin1..ibmpc text\`" \
  -- recode latin1..ibmpc text
have iconv && add iconv_latin fresh_latin \
  "\`iconv -c -f ISO-8859-1 -t CP437 text \\| sed 's/\$/\\r/' > out\`" \
  -- sh -c 'iconv -c -f ISO-8859-1 -t CP437 text | sed "s/\$/\r/" > out'
measure lat2dos cat_latin dd_latin floor_latin unix2dos recode_latin iconv_latin

# ---- the dictionary tools

export VOXA="$work/lexique"
answer="$scratch/inputs/answer"
add cat_list fresh_list "\`cat a.dic ... z.dic > out\`" --stdout out -- cat "${letters[@]}"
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
measure cat_list unremark sed_unremark numstrip sed_numstrip headmark sed_headmark

# ---- the report

cpu_model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null || true)
fs=$(df -T "$scratch" 2>/dev/null | awk 'NR == 2 { print $2 }')
echo "## Benchmark"
echo
echo "Medians of $runs runs on ${cpu_model:-this machine}, $(nproc) CPUs, Linux $(uname -r), on"
echo "${fs:-a} file system; inputs in the page cache, each run on a fresh copy. Words: $words."
echo "Ours write each new file beside the old one, flush it to disk and rename it over the old one;"
echo "dos2unix, unix2dos, recode and \`sed -i\` do the same but for the flush; the others write \`out\`."
echo "CPU is user + system time of the whole command; \"CPU ÷ ours\" is that command's CPU time over ours."
table "dos2lat: $(mib "$text_size") MiB of code page 437 text with CR LF" dos2lat cat_ibm dd_ibm \
  floor_ibm dos2unix recode_ibm iconv_ibm
table "lat2dos: $(mib "$text_size") MiB of ISO 8859-1 text with LF" lat2dos cat_latin dd_latin \
  floor_latin unix2dos recode_latin iconv_latin
list_desc="$(mib "$list_size") MiB word list in 26 letter files, code page 437 with CR LF"
table "unremark: $list_desc" unremark cat_list sed_unremark
table "numstrip: $list_desc" numstrip cat_list sed_numstrip
table "headmark: $list_desc" headmark cat_list sed_headmark
