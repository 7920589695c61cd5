#!/bin/sh
# Builds the Voxa word-list tools on a fresh Debian or Ubuntu machine:
#   ./build.sh demo   build, then run unremark on a scratch copy of the sample word list
#   ./build.sh test   build and run the whole test suite
# What the step needs and the machine lacks is installed first with apt-get when this runs as
# root or can use sudo; otherwise the script names the packages and stops.
set -eu

usage() {
    echo "usage: $0 demo|test" >&2
    echo "  demo   build, then run unremark on a scratch copy of the sample word list" >&2
    echo "  test   build and run the whole test suite (needs GoogleTest)" >&2
    exit 2
}

[ $# -eq 1 ] || usage
case $1 in
    demo | test) step=$1 ;;
    *) usage ;;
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

exec cmake --workflow --preset "$step"
