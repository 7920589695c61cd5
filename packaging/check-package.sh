#!/usr/bin/env bash
# CI step for the Debian package: builds it in a build directory, runs lintian on it, installs it
# with dpkg, runs the installed programs once from PATH, looks up their manual pages, and removes
# the package again, whatever happens.
#
# Usage: packaging/check-package.sh BUILD_DIR
#   BUILD_DIR is a configured build directory of the project (for example build/ after
#   "cmake --workflow --preset test"). Run as root: the script installs what it lacks from
#   Debian, and installs and removes the package voxa-tools.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
package=voxa-tools

say() { printf 'check-package: %s\n' "$*"; }
fail() {
    printf 'check-package: FAILED: %s\n' "$*" >&2
    exit 1
}

# --- the tools this needs --------------------------------------------------------------------
missing=()
command -v cpack >/dev/null || missing+=(cmake)
command -v lintian >/dev/null || missing+=(lintian)
command -v groff >/dev/null || missing+=(groff-base)
command -v man >/dev/null || missing+=(man-db)
command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev)  # CPack's dependency list
command -v file >/dev/null || missing+=(file)                # CPack finds the binaries with it
if [ ${#missing[@]} -gt 0 ]; then
    say "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
fi

# One run at a time on this machine: the package is installed system-wide.
lock=/tmp/voxa-tools-check-package.lock
exec 9>"$lock"
flock -w 600 9 || fail "another package check still holds $lock"

scratch=$(mktemp -d /tmp/voxa-package.XXXXXX)
installed=0
cleanup() {
    status=$?
    if [ "$installed" = 1 ]; then
        say "removing $package"
        if ! PATH=/usr/sbin:/usr/bin:/sbin:/bin dpkg -r "$package" >/dev/null; then
            printf 'check-package: FAILED: could not remove %s\n' "$package" >&2
            status=1
        fi
    fi
    rm -rf "$scratch"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# --- build the package -----------------------------------------------------------------------
project_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$project_version" ] || fail "$build is not a configured build directory of the project"
platform=$(sed -n 's/^VOXA_PLATFORM_TAG:STRING=//p' "$build/CMakeCache.txt")
cmake --build "$build" --parallel
rm -rf "$build/deb"
(cd "$build" && cpack -G DEB -B "$build/deb")

architecture=$(dpkg --print-architecture)
deb="$build/deb/${package}_${project_version}_${architecture}.deb"
[ -f "$deb" ] || fail "cpack made no $deb"
say "made $deb"

version=$(dpkg-deb -f "$deb" Version)
[ "$version" = "$project_version" ] ||
    fail "package version $version, project version $project_version"
[ "$(dpkg-deb -f "$deb" Section)" = text ] || fail "the package is not in section text"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libc6* ]] || fail "no dependencies were computed from the binaries: '$depends'"

# --- what the package holds ------------------------------------------------------------------
dpkg-deb -c "$deb" >"$scratch/contents"
has_converter=0
grep -q ' \./usr/bin/dos2lat$' "$scratch/contents" && has_converter=1

expected=(
    ./usr/bin/headmark ./usr/bin/numstrip ./usr/bin/unremark
    "./usr/share/doc/$package/copyright" "./usr/share/doc/$package/changelog.gz"
    "./usr/share/doc/$package/README.md.gz"
)
for page in headmark numstrip unremark dos2lat; do
    expected+=("./usr/share/man/man1/$page.1.gz" "./usr/share/man/fr/man1/$page.1.gz")
done
expected+=("./usr/share/man/man1/lat2dos.1.gz -> dos2lat.1.gz"
           "./usr/share/man/fr/man1/lat2dos.1.gz -> dos2lat.1.gz")
if [ "$has_converter" = 1 ]; then
    expected+=(./usr/bin/dos2lat "./usr/bin/lat2dos -> dos2lat")
else
    say "NOTICE: the package holds no dos2lat yet: the converter is not checked"
fi
# every file and link, without the directories, as "path" or "path -> target"
grep -v '^d' "$scratch/contents" | sed -E 's/^([^ ]+ +){5}//' | sort >"$scratch/files"
printf '%s\n' "${expected[@]}" | sort >"$scratch/expected"
if ! diff -u "$scratch/expected" "$scratch/files"; then
    fail "the package does not hold exactly the expected files (- expected, + in the package)"
fi
dpkg-deb -x "$deb" "$scratch/root"
latest=$(gzip -dc "$scratch/root/usr/share/doc/$package/changelog.gz" | sed -n 1p)
[[ $latest == "$package ($version) "* ]] ||
    fail "the changelog's latest entry is not for version $version: $latest"

# --- lintian: errors fail, the rest is shown -------------------------------------------------
say "lintian $deb"
lintian --fail-on error "$deb" || fail "lintian found errors"

# --- install and run -------------------------------------------------------------------------
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q ' installed$'; then
    say "NOTICE: $package $(dpkg-query -W -f='${Version}' "$package") was installed already;" \
        "it is replaced now and removed at the end"
fi
installed=1
# a system whose dpkg leaves out manual pages or documents still gets these
dpkg -i --path-include='/usr/share/man/*' --path-include="/usr/share/doc/$package/*" "$deb"

# the installed programs, not copies that an earlier "cmake --install" left in /usr/local/bin
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
for program in headmark numstrip unremark; do
    [ "$(command -v "$program")" = "/usr/bin/$program" ] || fail "$program is not in /usr/bin"
done

# A word list of 26 letters in the DOS form, each with a comment, an empty line, an entry and an
# entry with a postal code, through numstrip, then headmark, then unremark.
words="$scratch/lexique"
mkdir "$words"
for letter in {a..z}; do
    printf '# lettre %s\r\n\r\nmot%s\r\nville%s\t75001\r\n' "$letter" "$letter" "$letter" \
        >"$words/$letter.dic"
done
run_tool() {  # tool, expected banner
    local tool=$1 banner=$2 output
    if ! output=$(printf 'o\n' | VOXA="$words" "$tool" 2>&1); then
        printf '%s\n' "$output"
        fail "$tool ended with a failure"
    fi
    grep -qxF "$banner" <<<"$output" || fail "$tool did not print its banner $banner"
    [ "$(tail -n 1 <<<"$output")" = "Hop, j'ai fini." ] || fail "$tool did not finish"
}
run_tool numstrip "NUMSTRIP V 1.0 ($platform)"
[ "$(cat "$words/k.dic")" = $'# lettre k\n\nmotk' ] || fail "numstrip gave $(cat -A "$words/k.dic")"
run_tool headmark "HEADMARK V 1.0 ($platform)"
[ "$(wc -l <"$words/k.dic")" = 28 ] || fail "headmark did not frame k.dic with its 27 lines"
[ "$(sed -n 6p "$words/k.dic")" = '#                           La Lettre  K' ] ||
    fail "headmark's header of k.dic is wrong"
run_tool unremark "UNREMARK V 1.1 ($platform)"
for letter in {a..z}; do
    cmp -s "$words/$letter.dic" <(printf 'mot%s\n' "$letter") ||
        fail "unremark left $letter.dic as $(cat -A "$words/$letter.dic")"
done
leftovers=$(find "$scratch" -name '*.tmp-*')
[ -z "$leftovers" ] || fail "temporary files were left: $leftovers"
say "numstrip, headmark and unremark rewrote a scratch word list"

if [ "$has_converter" = 1 ]; then
    [ "$(readlink /usr/bin/lat2dos)" = dos2lat ] || fail "/usr/bin/lat2dos is not a link to dos2lat"
    cd "$scratch"
    printf 'caf\202\r\nna\213ve\r\n' >menu.txt  # IBM PC text: "cafe", "naive" with accents
    cp menu.txt menu.dos
    printf 'caf\351\nna\357ve\n' >menu.lat
    [ "$(dos2lat menu.txt)" = 'Traitement de menu.txt...termine.' ] || fail "dos2lat failed"
    cmp menu.txt menu.lat || fail "dos2lat did not give ISO 8859-1 text with LF"
    [ "$(lat2dos menu.txt)" = 'Traitement de menu.txt...termine.' ] || fail "lat2dos failed"
    cmp menu.txt menu.dos || fail "lat2dos did not give back the IBM PC text"
    cd - >/dev/null
    say "dos2lat and lat2dos converted a scratch file there and back"
fi

# --- the manual pages ------------------------------------------------------------------------
[ "$(man -w unremark)" = /usr/share/man/man1/unremark.1.gz ] ||
    fail "man -w unremark: $(man -w unremark 2>&1)"
[ "$(man -L fr -w dos2lat)" = /usr/share/man/fr/man1/dos2lat.1.gz ] ||
    fail "man -L fr -w dos2lat: $(man -L fr -w dos2lat 2>&1)"
# man names the page that the link leads to
[ "$(man -L fr -w lat2dos)" = /usr/share/man/fr/man1/dos2lat.1.gz ] ||
    fail "man -L fr -w lat2dos: $(man -L fr -w lat2dos 2>&1)"
shown=$(LC_ALL=C.UTF-8 MANPAGER=cat MANWIDTH=80 man unremark)
grep -q '^EXIT STATUS' <<<"$shown" || fail "man unremark does not show the page"
shown=$(LC_ALL=C.UTF-8 MANPAGER=cat MANWIDTH=80 man -L fr dos2lat)
grep -q '^CODE DE RETOUR' <<<"$shown" || fail "man -L fr dos2lat does not show the French page"
say "man finds and shows the English and French pages"

# --- remove ----------------------------------------------------------------------------------
dpkg -r "$package"
installed=0
for path in /usr/bin/unremark /usr/bin/lat2dos /usr/share/man/man1/unremark.1.gz \
    "/usr/share/doc/$package"; do
    [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is still there after dpkg -r"
done
say "OK: $package $version built, checked by lintian, installed, run and removed"
