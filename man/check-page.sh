#!/bin/sh
# Renders one manual page the way man and lintian render it, and fails on any warning.
# Usage: check-page.sh PAGE LANG
#   LANG en: the page must be plain ASCII and render on an ASCII terminal as well;
#   LANG fr: the page is UTF-8 and must render in UTF-8 and in ISO 8859-1 alike.
# Exits 77 when groff is not installed: nothing could be checked.
set -u

page=$1
lang=$2

if ! command -v groff >/dev/null 2>&1; then
    echo "groff is not installed: $page not checked"
    exit 77
fi

failed=0

# Runs a renderer; what it prints on standard error, or a non-zero status, is a failure.
render() {
    label=$1
    shift
    errors=$("$@" 2>&1 >/dev/null)
    status=$?
    if [ "$status" -ne 0 ] || [ -n "$errors" ]; then
        echo "$page: $label: status $status"
        printf '%s\n' "$errors"
        failed=1
    fi
}

if grep -n '@[A-Za-z_]*@' "$page"; then
    echo "$page: a variable was not replaced when the page was configured"
    failed=1
fi

case $lang in
    en)
        render "groff -Tutf8" groff -man -ww -z -Tutf8 "$page"
        render "groff -Tascii" groff -man -ww -z -Tascii "$page"
        ;;
    *)
        render "groff -Kutf8 -Tutf8" groff -Kutf8 -man -ww -z -Tutf8 "$page"
        render "groff -Kutf8 -Tlatin1" groff -Kutf8 -man -ww -z -Tlatin1 "$page"
        ;;
esac

# What lintian runs on every page of a package.
if command -v man >/dev/null 2>&1; then
    render "man --warnings" env LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
        man --warnings -E UTF-8 -l -Tutf8 -Z "$page"
fi

# The NAME section must give whatis and apropos their line (lintian: bad-whatis-entry).
if command -v lexgrog >/dev/null 2>&1; then
    if ! lexgrog "$page" >/dev/null 2>&1; then
        echo "$page: lexgrog finds no whatis entry in the NAME section"
        failed=1
    fi
fi

# No rendered line may run past an 80-column terminal; no-fill examples are not wrapped.
widest=$(groff -Kutf8 -man -Tutf8 -P-cbou -rLL=78n "$page" 2>/dev/null |
    LC_ALL=C.UTF-8 wc -L)
if [ "$widest" -gt 80 ]; then
    echo "$page: a rendered line is $widest columns wide, more than 80"
    failed=1
fi

exit $failed
