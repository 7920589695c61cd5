#!/usr/bin/env bash
# The dispatch of the fast kernels on emulated x86-64 processors (qemu-user) that stop at each
# level: on each, the processor report must name the expected fastest copier and conversion
# kernels, the kernels' differential tests (each implementation offered against the reference)
# run under the emulator, and the programs themselves, started under it, must list and run what
# that processor offers. The whole program suites run natively once, each kernel forced in turn
# (the *.each_kernel tests); here only the choice of kernel depends on the processor.
#
#   tests/run-on-emulated-cpus.sh build
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$1
if [ "$(uname -m)" != x86_64 ]; then
  echo "emulated x86-64 runs only on x86-64 hosts: skipped"
  exit 0
fi

# model | fastest copier implementation | fastest conversion kernels
levels=(
  "qemu64|baseline|reference"          # SSE2 only
  "Conroe|ssse3|reference"             # SSSE3, without POPCNT and AVX
  "max,-abm|ssse3|avx2"                # AVX2 without LZCNT
  "max,-abm,-bmi1,-bmi2|ssse3|reference"  # AVX2 without LZCNT and BMI
  "max|avx2|avx2"                      # everything
)
# the tests of the kernel tables and of each implementation against the reference
unit_kernels='CpuFeatures.*:KernelTable.*:LineCopier.*:*LineCopying*'
codepage_kernels='VectorKernels*:CodePageKernels.*:*LineEnds*:*Utf8*'
# the programs under the emulator: the kernels they offer, and a whole run on every byte value
dictool_programs='*AKernelNotRunHere*:*TheSampleWordListComesOutAsItsRuleSays*:*LineEndsOfEveryKindAndRawBytes*'
converter_programs='*AKernelNotRunHere*:*EveryByteValueOfALargeFile*'

on_model() { # cpu copier kernels
  local cpu=$1 copier=$2 kernels=$3 status=0 report
  local emulator="qemu-x86_64 -cpu $cpu"
  report=$($emulator "$build/tests/voxa_cpu_report")
  echo "== -cpu $cpu: $(echo "$report" | tr '\n' ' ')"
  # a model that stops elsewhere would leave a level untested
  if [ "$(echo "$report" | awk '/^copier:/ {print $NF}')" != "$copier" ] ||
     [ "$(echo "$report" | awk '/^kernels:/ {print $NF}')" != "$kernels" ]; then
    echo "-cpu $cpu should run copier $copier and kernels $kernels"
    return 1
  fi
  $emulator "$build/tests/unit_tests" --gtest_brief=1 --gtest_filter="$unit_kernels" || status=1
  $emulator "$build/tests/codepage/codepage_tests" --gtest_brief=1 \
    --gtest_filter="$codepage_kernels" || status=1
  VOXA_TEST_EMULATOR="$emulator" "$build/tests/dictool_program_tests" --gtest_brief=1 \
    --gtest_filter="$dictool_programs" || status=1
  VOXA_TEST_EMULATOR="$emulator" "$build/tests/codepage/dos2lat_program_tests" --gtest_brief=1 \
    --gtest_filter="$converter_programs" || status=1
  return $status
}

# the models side by side, each one's output shown whole in the order above
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
pids=()
for i in "${!levels[@]}"; do
  IFS='|' read -r cpu copier kernels <<<"${levels[$i]}"
  on_model "$cpu" "$copier" "$kernels" >"$scratch/$i" 2>&1 &
  pids+=("$!")
done
status=0
for i in "${!levels[@]}"; do
  wait "${pids[$i]}" || { status=1; echo "FAILED: ${levels[$i]}" >>"$scratch/$i"; }
  cat "$scratch/$i"
done
exit $status
