#!/bin/sh
# How dos2lat and lat2dos decide on real text: installs the Debian packages of text it samples,
# builds the programs if asked, and runs bench/real-text-report.py on them (see that file for
# the sample, the forms and what counts as wrong). Not a test: it takes a minute or two.
#
#   bench/real-text-report.sh [BUILD_DIR] [report options: --training, --per-source N, ...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
[ $# -gt 0 ] && shift
packages="wfrench wspanish wngerman witalian wportuguese manpages-fr manpages-de manpages-es
  manpages-it manpages-pt gettext iconv python3"
missing=
for p in $packages; do
    [ "$p" = iconv ] && { command -v iconv >/dev/null || missing="$missing libc-bin"; continue; }
    dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
    apt-get install -y --no-install-recommends $missing
fi
[ -x "$build/codepage/dos2lat" ] || cmake --build "$build" --target dos2lat
exec python3 "$here/real-text-report.py" "$build" "$@"
