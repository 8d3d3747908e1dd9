#!/usr/bin/env bash
# Makes the Windows build's ZIP with cpack and checks what a host's author unpacks: the DLLs
# with their import libraries, the headers, the CMake and pkg-config files and the text on how
# a host loads the driver, and nothing else (no test program, no GoogleTest).
#
# Its settings come in the environment (tests/package/CMakeLists.txt): BUILD_DIR, WORK_DIR,
# CMAKE, CPACK, OBJDUMP, SYSTEM_NAME, BITS, VERSION.
set -u
source "$(dirname "$0")/common.sh"

rm -rf "$WORK_DIR"
mkdir -p "$WORK_DIR"
run "$WORK_DIR/cpack.log" "$CPACK" --config "$BUILD_DIR/CPackConfig.cmake" -G ZIP -B "$WORK_DIR"
top=kelnf-$VERSION-$SYSTEM_NAME
zip=$WORK_DIR/$top.zip
[ -f "$zip" ] || { cat "$WORK_DIR/cpack.log"; fail "no $top.zip made"; exit 1; }

entries=$(cd "$WORK_DIR" && "$CMAKE" -E tar tf "$zip" | grep -v '/$')
expected="README.txt
bin/kelnf.dll
bin/orbkit.dll
include/kelnf.h
include/kelnf_line.h
include/orbkit.h
lib/cmake/KelNF/KelNFConfig.cmake
lib/cmake/KelNF/KelNFConfigVersion.cmake
lib/cmake/KelNF/KelNFTargets-CONFIG.cmake
lib/cmake/KelNF/KelNFTargets.cmake
lib/libkelnf.dll.a
lib/liborbkit.dll.a
lib/pkgconfig/kelnf.pc
lib/pkgconfig/orbkit.pc"
# One targets file per build type the tree was installed from.
actual=$(sed "s|^$top/||; s|KelNFTargets-[a-z]*\.cmake|KelNFTargets-CONFIG.cmake|" <<<"$entries" | sort)
[ "$actual" = "$expected" ] || fail "the ZIP holds:"$'\n'"$actual"$'\n'"where it should hold:"$'\n'"$expected"

mkdir "$WORK_DIR/unpacked"
(cd "$WORK_DIR/unpacked" && "$CMAKE" -E tar xf "$zip") || fail "cannot unpack $zip"
unpacked=$WORK_DIR/unpacked/$top
# The driver as built: KelMain its one export, orbkit.dll among its imports.
tables=$("$OBJDUMP" -p "$unpacked/bin/kelnf.dll")
grep -A3 'Ordinal/Name Pointer' <<<"$tables" | grep -q '\] KelMain$' || fail "kelnf.dll does not export KelMain"
grep -q 'DLL Name: orbkit.dll' <<<"$tables" || fail "kelnf.dll does not import orbkit.dll"
# The text for Windows readers: CRLF lines, the right width, how to load and call the driver.
readme=$unpacked/README.txt
[ "$(grep -c $'\r$' "$readme")" -eq "$(wc -l <"$readme")" ] || fail "README.txt does not end every line with CRLF"
for text in "for $BITS-bit Windows" "LoadLibraryExA" 'GetProcAddress(driver, "KelMain")' "KEL_OP_DESCRIBE" "OrbKitStopClient"; do
    grep -qF -- "$text" "$readme" || fail "README.txt does not say $text"
done

if [ $failures -ne 0 ]; then
    echo "$failures check(s) failed; the ZIP is $zip" >&2
    exit 1
fi
echo "$top.zip: made and checked"
