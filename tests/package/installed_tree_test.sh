#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks the tree as a host project and a user meet
# it: every file in its place, the libraries' sonames and the driver's $ORIGIN run path, no
# path into the build or source tree, a host project built with find_package(KelNF) and
# another with pkg-config that each load the installed driver and call operation 14, and the
# installed kelhost finding the driver beside it, also in Debian's multiarch layout.
#
# Its settings come in the environment (tests/package/CMakeLists.txt): SOURCE_DIR, BUILD_DIR,
# WORK_DIR, CMAKE, GENERATOR, MAKE_PROGRAM, C_COMPILER, C_FLAGS, TOOLCHAIN_FILE, EMULATOR,
# READELF, TOOLS, LIBRARY_ARCHITECTURE, BINDIR, LIBDIR, INCLUDEDIR, MANDIR, VERSION, SOVERSION.
set -u

source "$(dirname "$0")/common.sh"

rm -rf "$WORK_DIR"
mkdir -p "$WORK_DIR"
prefix=$WORK_DIR/prefix
run "$WORK_DIR/install.log" "$CMAKE" --install "$BUILD_DIR" --prefix "$prefix"

# Every file in its place.
expected=(
    "$LIBDIR/libkelnf.so" "$LIBDIR/libkelnf.so.$SOVERSION" "$LIBDIR/libkelnf.so.$VERSION"
    "$LIBDIR/liborbkit.so" "$LIBDIR/liborbkit.so.$SOVERSION" "$LIBDIR/liborbkit.so.$VERSION"
    "$INCLUDEDIR/kelnf.h" "$INCLUDEDIR/kelnf_line.h" "$INCLUDEDIR/orbkit.h"
    "$LIBDIR/cmake/KelNF/KelNFConfig.cmake" "$LIBDIR/cmake/KelNF/KelNFConfigVersion.cmake"
    "$LIBDIR/cmake/KelNF/KelNFTargets.cmake"
    "$LIBDIR/pkgconfig/kelnf.pc" "$LIBDIR/pkgconfig/orbkit.pc"
)
if [ "$TOOLS" = ON ]; then
    expected+=("$BINDIR/kelhost" "$BINDIR/panelsim" "$BINDIR/kelsoak")
    expected+=("$MANDIR/man1/kelhost.1" "$MANDIR/man1/panelsim.1" "$MANDIR/man1/kelsoak.1")
    # The operators' page, where kelhost looks for it: share/kelnf/web beside its bin folder.
    expected+=("${MANDIR%/man}/kelnf/web/index.html" "${MANDIR%/man}/kelnf/web/login.html")
fi
for file in "${expected[@]}"; do
    [ -e "$prefix/$file" ] || fail "not installed: $file"
done
for header in kelnf.h kelnf_line.h; do
    cmp -s "$SOURCE_DIR/include/$header" "$prefix/$INCLUDEDIR/$header" || fail "$header differs from the source's"
done

# The sonames hosts and the driver record, and the run path that finds liborbkit beside the
# driver wherever the tree is.
driver_table=$("$READELF" -d "$prefix/$LIBDIR/libkelnf.so.$VERSION")
grep -q "Library soname: \[libkelnf.so.$SOVERSION\]" <<<"$driver_table" || fail "libkelnf soname:"$'\n'"$driver_table"
grep -q "Shared library: \[liborbkit.so.$SOVERSION\]" <<<"$driver_table" || fail "libkelnf does not need liborbkit.so.$SOVERSION"
grep -Eq "Library (rpath|runpath): \[\\\$ORIGIN\]" <<<"$driver_table" || fail "libkelnf's run path is not \$ORIGIN:"$'\n'"$driver_table"
orbkit_table=$("$READELF" -d "$prefix/$LIBDIR/liborbkit.so.$VERSION")
grep -q "Library soname: \[liborbkit.so.$SOVERSION\]" <<<"$orbkit_table" || fail "liborbkit soname:"$'\n'"$orbkit_table"

# Nothing installed points back into the build or the source tree: no run path of a program
# or library, no line of a text file.
for binary in "$prefix/$LIBDIR"/*.so "$prefix/$BINDIR"/*; do
    [ -f "$binary" ] || continue
    paths=$("$READELF" -d "$binary" | grep -E "Library (rpath|runpath)")
    case $paths in
        *"$BUILD_DIR"* | *"$SOURCE_DIR"*) fail "$binary keeps a run path into the tree: $paths" ;;
    esac
done
if leaks=$(grep -rlF -e "$BUILD_DIR" -e "$SOURCE_DIR" "$prefix/$INCLUDEDIR" "$prefix/$LIBDIR/cmake" "$prefix/$LIBDIR/pkgconfig"); then
    fail "installed files name the build or source tree: $leaks"
fi

# Host projects against the tree: find_package(KelNF) with the prefix given to CMake, and
# pkg-config with the tree's pkgconfig folder as its only one.
for way in find_package pkg-config; do
    build=$WORK_DIR/consumer-$way
    if [ $way = find_package ]; then
        consumer_build $way "$build" -DCMAKE_PREFIX_PATH="$prefix"
    else
        PKG_CONFIG_LIBDIR=$prefix/$LIBDIR/pkgconfig PKG_CONFIG_PATH= consumer_build $way "$build"
    fi
    consumer_check $way "$build" "$prefix/$INCLUDEDIR" "$prefix/$LIBDIR/libkelnf.so"
done

# The installed programs find the driver beside them: in the library folder the install gave
# it, and in Debian's multiarch folder when the libraries are moved there.
if [ "$TOOLS" = ON ]; then
    output=$(run_target "$prefix/$BINDIR/kelhost" info 2>&1) || fail "installed kelhost info: $output"
    expect_line "$output" "name             NF Fire Alarm System" "installed kelhost info"
    expect_line "$output" "library          $prefix/$LIBDIR/libkelnf.so" "installed kelhost info"
    for program in kelhost panelsim kelsoak; do
        expect_line "$(run_target "$prefix/$BINDIR/$program" --version 2>&1)" "$program $VERSION" "installed $program --version"
    done
    if [ -n "$LIBRARY_ARCHITECTURE" ] && [ "$LIBDIR" = lib ]; then
        multiarch=$WORK_DIR/multiarch
        cp -a "$prefix" "$multiarch"
        mkdir "$multiarch/lib/$LIBRARY_ARCHITECTURE"
        mv "$multiarch"/lib/lib*.so* "$multiarch/lib/$LIBRARY_ARCHITECTURE/"
        output=$(run_target "$multiarch/$BINDIR/kelhost" info 2>&1) || fail "kelhost info, multiarch layout: $output"
        expect_line "$output" "library          $multiarch/lib/$LIBRARY_ARCHITECTURE/libkelnf.so" "kelhost info, multiarch layout"
    fi
fi

if [ $failures -ne 0 ]; then
    echo "$failures check(s) failed; the tree is in $prefix" >&2
    exit 1
fi
echo "installed tree in $prefix: every check passed"
