#!/bin/sh
# Builds the Voxa word-list tools on a fresh Debian or Ubuntu machine:
#   ./build.sh demo   build, then run unremark on a scratch copy of the sample word list
#   ./build.sh test   build and run the whole test suite, plainly and under the sanitizers, then
#                     list the skipped tests and why
#   ./build.sh --help this usage
# What the step needs and the machine lacks is installed first with apt-get when this runs as
# root or can use sudo; otherwise the script names the packages and stops.
set -eu

usage() {
    echo "usage: $0 demo|test"
    echo "  demo   build, then run unremark on a scratch copy of the sample word list"
    echo "  test   build and run the whole test suite (needs GoogleTest), plainly and under"
    echo "         the sanitizers, then list the tests that were skipped and why"
    echo "  --help this text (also -h)"
}

# asked for, the usage is the answer; after a wrong argument it is an error
[ $# -eq 1 ] || { usage >&2; exit 2; }
case $1 in
    demo | test) step=$1 ;;
    --help | -h) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
esac
cd "$(dirname "$0")"

# Debian's name for each package and why it is needed, one "package: reason" a line.
missing=""
need() {
    missing="$missing$1: $2
"
}

installed() {
    command -v dpkg-query >/dev/null 2>&1 &&
        [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

command -v cmake >/dev/null 2>&1 || need cmake "the build system (CMake 3.25 or later)"
command -v g++ >/dev/null 2>&1 || need g++ "the C++20 compiler"
command -v make >/dev/null 2>&1 || need make "runs the build that CMake writes"
if [ "$step" = test ]; then
    [ -f /usr/include/gtest/gtest.h ] || installed libgtest-dev ||
        need libgtest-dev "GoogleTest, which the tests are written with"
    command -v groff >/dev/null 2>&1 || need groff-base "groff, to check that the manual pages render"
    [ -f /usr/include/fuse3/fuse.h ] || installed libfuse3-dev ||
        need libfuse3-dev "FUSE, for the recorder of the power cuts replayed on real file systems"
    command -v pkg-config >/dev/null 2>&1 || need pkg-config "finds FUSE for the build"
fi

if [ -n "$missing" ]; then
    packages=$(printf '%s' "$missing" | sed 's/:.*//' | tr '\n' ' ' | sed 's/ $//')
    if ! command -v apt-get >/dev/null 2>&1; then
        echo "This machine lacks what './build.sh $step' needs:"
        printf '%s' "$missing" | sed 's/^/    /'
        echo "These are Debian's package names; install their counterparts, then run it again."
        exit 1
    fi
    if [ "$(id -u)" -eq 0 ]; then
        as_root=""
    elif command -v sudo >/dev/null 2>&1 && { [ -t 0 ] || sudo -n true >/dev/null 2>&1; }; then
        as_root="sudo"
    else
        echo "This machine lacks what './build.sh $step' needs:"
        printf '%s' "$missing" | sed 's/^/    /'
        echo "Install them as root, then run it again:"
        echo "    apt-get update && apt-get install -y --no-install-recommends $packages"
        exit 1
    fi
    echo "Installing what './build.sh $step' needs:"
    printf '%s' "$missing" | sed 's/^/    /'
    # the package lists of a fresh machine are empty or stale
    $as_root env DEBIAN_FRONTEND=noninteractive apt-get update
    # shellcheck disable=SC2086 # one word a package
    $as_root env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y --no-install-recommends $packages
fi

# Debian 12 has CMake 3.25; older systems may not.
version=$(cmake --version | sed -n 's/^cmake version \([0-9][0-9]*\)\.\([0-9][0-9]*\).*/\1 \2/p')
# shellcheck disable=SC2086 # split into major and minor
set -- $version
if [ $# -ne 2 ] || [ "$1" -lt 3 ] || { [ "$1" -eq 3 ] && [ "$2" -lt 25 ]; }; then
    echo "CMake 3.25 or later is needed; this is $(cmake --version | head -n 1)." >&2
    exit 1
fi

# The presets leave the number of jobs open: one a processor, unless the caller has chosen.
cores=$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 1)
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$cores}
CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$cores}
export CMAKE_BUILD_PARALLEL_LEVEL CTEST_PARALLEL_LEVEL

if [ "$step" = demo ]; then
    exec cmake --workflow --preset demo
fi

# The test preset has ctest write its JUnit report here; one left by an earlier run must not
# pass for this one's.
report=build/Testing/junit.xml
rm -f "$report"
status=0
cmake --workflow --preset test || status=$?
# the same suite again under AddressSanitizer and UndefinedBehaviorSanitizer (the system-call
# sweep left out: LeakSanitizer cannot work under ptrace); its build is build-sanitize/
cmake --workflow --preset sanitize || status=$?

# ctest names the skipped tests but not why; the reason is in each one's output in the report:
# GoogleTest's text after "FILE:LINE: Skipped", or else the last line a test that exits 77
# printed. One line a test.
list_skips() {
    awk '
        function unescape(s) {
            gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
            gsub(/&apos;/, "\047", s); gsub(/&#10;/, " ", s); gsub(/&amp;/, "\\&", s)
            return s
        }
        function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t\r]+$/, "", s); return s }
        /<testcase / {
            name = $0
            sub(/.*<testcase name="/, "", name); sub(/".*/, "", name); sub(/  #.*/, "", name)
            name = unescape(name)
            skipped = 0; in_output = 0; in_gtest_reason = 0; gtest_seen = 0; gtest_reason = ""; last = ""
        }
        /<skipped/ { skipped = 1 }
        {
            line = $0
            if (!in_output && index(line, "<system-out>")) {
                in_output = 1
                line = substr(line, index(line, "<system-out>") + 12)
            }
            if (in_output) {
                ends = index(line, "</system-out>")
                if (ends) line = substr(line, 1, ends - 1)
                text = trim(unescape(line))
                if (in_gtest_reason) {
                    if (text ~ /^\[  SKIPPED \]/) in_gtest_reason = 0
                    else if (text != "") gtest_reason = gtest_reason (gtest_reason == "" ? "" : " ") text
                } else if (text ~ /: Skipped$/) {
                    in_gtest_reason = 1; gtest_seen = 1
                } else if (text != "") {
                    last = text
                }
                if (ends) in_output = 0
            }
        }
        /<\/testcase>/ && skipped {
            reason = gtest_seen ? gtest_reason : last
            print "    " name ": " (reason != "" ? reason : "(no reason given)")
        }
    ' "$report"
}

# a report that cannot be read changes nothing of the status, which stays the workflow's
if [ -f "$report" ]; then
    if ! skips=$(list_skips); then
        echo
        echo "The skipped tests could not be read from $report."
    elif [ -n "$skips" ]; then
        echo
        echo "Skipped tests and why (one line each):"
        printf '%s\n' "$skips"
    else
        echo
        echo "No test was skipped."
    fi
fi
exit "$status"
