#!/usr/bin/env bash
# The manual pages keep up with the programs: every option that a program's --help (and each
# of kelhost's commands' --help) lists has an entry in its page, every exit status its help
# lists is in the page's EXIT STATUS, and groff reads each page without a warning. The built
# page's title names the version; its source, read with man -l, names none and holds no
# placeholder.
#
#   man_pages_test.sh BIN-FOLDER MAN-FOLDER SOURCE-FOLDER VERSION
set -u
bin=$1 man=$2 source=$3 version=$4
failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

# Long options in a help text, "--port" and so on, without --help itself.
options_of() { grep -oE -- '--[a-z][a-z0-9-]*' | grep -vx -- '--help' | sort -u; }
# The exit codes a help text's "Exit status:" paragraph gives, one a line.
exit_codes_of() { sed -n '/^Exit status:/,$p' | grep -oE '(^|; |: )[0-9]+ ' | grep -oE '[0-9]+' | sort -u; }

check_page() { # PROGRAM HELP-TEXT
    local program=$1 help=$2 page=$man/$1.1 option code
    [ -f "$page" ] || { fail "no page $page"; return; }
    for option in $(options_of <<<"$help"); do
        # An entry of its own: a tag line (.TP) and the option first on the next, its
        # hyphens written \- as troff wants them.
        awk -v option="${option//-/\\\\-}" '
            previous == ".TP" && $1 ~ /^\.B[IR]?$/ && $2 == option { found = 1 }
            { previous = $0 }
            END { exit !found }' "$page" || fail "$program.1 has no entry for $option"
    done
    grep -qxF ".TH ${program^^} 1 \"\" \"KelNF $version\" \"User Commands\"" "$page" ||
        fail "$program.1's title line does not name KelNF $version: $(head -1 "$page")"
    grep -qE '@[A-Za-z_]+@' "$source/$program.1.in" &&
        fail "$source/$program.1.in holds a placeholder a reader of the source sees as it is"
    local status
    status=$(sed -n '/^\.SH EXIT STATUS/,/^\.SH /p' "$page")
    for code in $(exit_codes_of <<<"$help"); do
        grep -qx "\.B $code" <<<"$status" || fail "$program.1's EXIT STATUS lacks $code"
    done
    if command -v groff >/dev/null 2>&1; then
        local warnings
        warnings=$(groff -man -ww -z "$page" 2>&1)
        [ -z "$warnings" ] || fail "groff warns about $program.1: $warnings"
    fi
}

help=$("$bin/kelhost" --help)
for command in info monitor shell demo serve history; do
    help+=$'\n'$("$bin/kelhost" $command --help)
done
check_page kelhost "$help"
check_page panelsim "$("$bin/panelsim" --help)"
check_page kelsoak "$("$bin/kelsoak" --help)"

if [ $failures -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "kelhost.1, panelsim.1 and kelsoak.1 describe every option and exit status"
