#!/bin/sh
# Runs another build's workflow from the default build's test run, so the one test command also
# covers the 32-bit Linux build and the Windows builds under wine.
#
#   run_stage.sh SOURCE_DIR PRESET
#
# Exits 77 (skipped) with the reason when this machine lacks the stage's toolchain; under CI
# (CI=true) a missing toolchain fails instead, since .ci/run installs every one.
set -u
source_dir=$1 preset=$2

lacking() {
    if [ "${CI:-}" = true ]; then
        echo "FAILED: the $preset stage cannot run: $* (.ci/run installs it)" >&2
        exit 1
    fi
    echo "SKIPPED: the $preset stage: $*" >&2
    exit 77
}

have() { command -v "$1" >/dev/null 2>&1; }

case $preset in
    m32)
        probe=$(mktemp -d)
        printf '#include <cstdio>\nint main() { std::puts(""); }\n' >"$probe/probe.cpp"
        g++ -m32 "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null
        built=$?
        "$probe/probe" >/dev/null 2>&1
        ran=$?
        rm -rf "$probe"
        [ $built -eq 0 ] || lacking "no 32-bit x86 compiler (Debian: g++-multilib)"
        [ $ran -eq 0 ] || have qemu-i386-static ||
            lacking "this kernel cannot run 32-bit x86 programs and there is no qemu-i386-static (Debian: qemu-user-static)"
        ;;
    windows)
        have i686-w64-mingw32-g++-posix || lacking "no mingw-w64 cross compiler for i686 (Debian: mingw-w64)"
        have socat || lacking "no socat (Debian: socat)"
        [ -x /usr/lib/wine/wine ] || lacking "no 32-bit wine (Debian: wine and wine32, after dpkg --add-architecture i386)"
        ;;
    windows-x64)
        have x86_64-w64-mingw32-g++-posix || lacking "no mingw-w64 cross compiler for x86_64 (Debian: mingw-w64)"
        have socat || lacking "no socat (Debian: socat)"
        [ -x /usr/lib/wine/wine64 ] || lacking "no 64-bit wine (Debian: wine64)"
        ;;
    *)
        echo "unknown stage $preset" >&2
        exit 2
        ;;
esac

log="$source_dir/build/$preset.workflow.log"
mkdir -p "$source_dir/build"
cd "$source_dir" || exit 2
# The 32-bit DLL's suites run under wine32, which only a kernel that runs 32-bit x86 programs
# can start (no package gives a kernel that): say so in words, for the summary line.
not_run() {
    [ "$preset" = windows ] || return 0
    /usr/lib/wine/wine --version >/dev/null 2>&1
    [ $? -eq 126 ] || return 0
    echo "NOT RUN: the 32-bit DLL's suites under wine32, since this kernel cannot run 32-bit x86 programs (a kernel with IA32 emulation runs them)"
}

if cmake --workflow --preset "$preset" >"$log" 2>&1; then
    grep -E "tests passed|Skipped|SKIPPED:" "$log"
    not_run
    exit 0
fi
not_run
tail -n 80 "$log"
echo "the $preset workflow failed; its whole output is in $log" >&2
exit 1
