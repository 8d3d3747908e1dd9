#!/bin/sh
# Runs a Windows test program under wine, with pseudo-terminal lines mapped as COM ports.
#
#   run_under_wine.sh setup LOADER PREFIX               make the wine prefix once
#   run_under_wine.sh run LOADER PREFIX LINES PROGRAM   run one suite
#
# LOADER is the wine loader for the program's width (wine64, or the 32-bit wine); PREFIX a wine
# prefix inside the build directory. LINES lists driver:panel COM pairs ("COM12:COM22;COM13:COM23");
# for each pair socat links two pseudo-terminals, and the prefix's dosdevices map the driver's
# COM name to one and the panel's to the other. The program finds the pairs in KELNF_WINE_LINES.
#
# Exits 77 (skipped) when this machine cannot run the program: no wine loader for its width, or
# a kernel that cannot start the 32-bit loader. Under CI (CI=true) only the kernel's refusal
# skips, since no package can give a kernel that; a missing wine or socat fails.
set -u
mode=$1 loader=$2 prefix=$3

export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

skip() {
    echo "SKIPPED: $*" >&2
    exit 77
}

missing() {
    if [ "${CI:-}" = true ]; then
        echo "FAILED: $* (CI installs it: .ci/run)" >&2
        exit 1
    fi
    skip "$*"
}

[ -x "$loader" ] || missing "no wine loader ($loader): install wine (and wine32 for 32-bit programs)"

# The kernel runs the loader, or refuses its format (a kernel without 32-bit x86 support).
"$loader" --version >/dev/null 2>&1
case $? in
    126) skip "this kernel cannot run $loader (no 32-bit x86 support); the Windows suites need a kernel that can" ;;
esac

if [ "$mode" = setup ]; then
    [ -f "$prefix/system.reg" ] && exit 0 # made by an earlier run
    mkdir -p "$prefix"
    "$loader" wineboot --init >"$prefix.setup.log" 2>&1
    wineserver -w
    [ -d "$prefix/dosdevices" ] || { cat "$prefix.setup.log" >&2; exit 1; }
    exit 0
fi

lines=$4 program=$5
command -v socat >/dev/null || missing "socat is not installed"
links="$prefix.lines.$$"
mkdir -p "$links"
relays=""
mapped=""

finish() {
    for pid in $relays; do kill "$pid" 2>/dev/null; done
    for device in $mapped; do rm -f "$prefix/dosdevices/$device"; done
    rm -rf "$links"
}
trap finish EXIT INT TERM

for pair in $(echo "$lines" | tr ';' ' '); do
    driver=$(echo "${pair%%:*}" | tr 'A-Z' 'a-z')
    panel=$(echo "${pair##*:}" | tr 'A-Z' 'a-z')
    socat pty,raw,echo=0,link="$links/$driver" pty,raw,echo=0,link="$links/$panel" &
    relays="$relays $!"
    tries=0
    while [ ! -e "$links/$driver" ] || [ ! -e "$links/$panel" ]; do
        tries=$((tries + 1))
        [ $tries -le 500 ] || { echo "socat made no lines for $pair" >&2; exit 1; }
        sleep 0.02
    done
    ln -sfn "$(readlink "$links/$driver")" "$prefix/dosdevices/$driver"
    ln -sfn "$(readlink "$links/$panel")" "$prefix/dosdevices/$panel"
    mapped="$mapped $driver $panel"
done

KELNF_WINE_LINES="$lines" "$loader" "$program"
status=$?
exit $status
