# What the package tests share: failures counted, commands logged, and the host project in
# tests/consumer configured, built and run. Sourced; settings come in the environment.

failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}
# Runs a command with its output in a log; on failure shows the log and stops.
run() {
    local log=$1
    shift
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        echo "FAILED: $*" >&2
        exit 1
    fi
}
# A program of this build's target, in its emulator where it has one.
run_target() {
    if [ -n "${EMULATOR:-}" ]; then
        $EMULATOR "$@"
    else
        "$@"
    fi
}
expect_line() { # OUTPUT LINE WHAT
    grep -qxF -- "$2" <<<"$1" || fail "$3: no line \"$2\" in:"$'\n'"$1"
}

# Configures and builds the host project: consumer_build WAY BUILD-FOLDER [CMAKE-ARGUMENTS...]
consumer_build() {
    local way=$1 build=$2
    shift 2
    local arguments=(-S "$SOURCE_DIR/tests/consumer" -B "$build" -G "$GENERATOR" -DCMAKE_MAKE_PROGRAM="$MAKE_PROGRAM"
        -DCMAKE_C_COMPILER="$C_COMPILER" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DKELNF_CONSUMER_WITH="$way" "$@")
    # Flags only when there are some: an empty CMAKE_C_FLAGS would drop a toolchain's own (-m32).
    [ -n "${C_FLAGS:-}" ] && arguments+=(-DCMAKE_C_FLAGS="$C_FLAGS")
    [ -n "${TOOLCHAIN_FILE:-}" ] && arguments+=(-DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN_FILE")
    run "$build.configure.log" "$CMAKE" "${arguments[@]}"
    run "$build.build.log" "$CMAKE" --build "$build"
}

# Checks the built host against an installed tree: compiled with the tree's headers and none
# of the source or build tree's, and, run, it loads the tree's driver and prints its name.
# consumer_check WAY BUILD-FOLDER INCLUDE-FOLDER DRIVER
consumer_check() {
    local way=$1 build=$2 include=$3 driver=$4
    local folders output loaded
    # Its header folders, as the compiler sees them once ".." and links are resolved.
    folders=$(grep -oE -- '-(I|isystem) ?[^ "]+' "$build/compile_commands.json" | sed -E 's/^-(I|isystem) ?//' |
        while read -r folder; do readlink -f "$folder"; done)
    # /usr/include is the compiler's own, left off the command line.
    if [ "$(readlink -f "$include")" != /usr/include ]; then
        grep -qxF -- "$(readlink -f "$include")" <<<"$folders" ||
            fail "$way: the host is not compiled against the installed headers: $folders"
    fi
    if grep -qF -e "$SOURCE_DIR" -e "$BUILD_DIR/" <<<"$(grep -vF "$WORK_DIR" <<<"$folders")"; then
        fail "$way: the host is compiled against headers in the tree: $folders"
    fi
    output=$(run_target "$build/kelnf_consumer" 2>&1) || fail "$way: the host failed: $output"
    expect_line "$output" "name NF Fire Alarm System" "$way"
    loaded=$(sed -n 's/^driver //p' <<<"$output")
    [ -n "$loaded" ] && [ "$(readlink -f "$loaded")" = "$(readlink -f "$driver")" ] ||
        fail "$way: the host loaded \"$loaded\", not $driver"
    echo "$way: $(tr '\n' ';' <<<"$output")"
}
