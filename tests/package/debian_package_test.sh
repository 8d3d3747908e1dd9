#!/usr/bin/env bash
# Makes the Debian package from the build with cpack, checks its files and dependencies,
# installs it with dpkg and checks it as a user and a host project meet it (kelhost from PATH,
# the manual pages, ldconfig's cache, pkg-config and find_package(KelNF) with no hints), then
# removes it and checks that nothing of it is left. The package is removed whatever happens.
#
# Needs root; skipped (77) otherwise, and where a kelnf package is installed already, which it
# leaves alone. Under CI (CI=true) missing tools fail instead of skipping.
#
# Its settings come in the environment (tests/package/CMakeLists.txt): SOURCE_DIR, BUILD_DIR,
# WORK_DIR, CMAKE, CPACK, GENERATOR, MAKE_PROGRAM, C_COMPILER, VERSION, SOVERSION.
set -u
source "$(dirname "$0")/common.sh"

skip() {
    echo "SKIPPED: the Debian package test: $*" >&2
    exit 77
}
lacking() {
    if [ "${CI:-}" = true ]; then
        echo "FAILED: the Debian package test cannot run: $* (.ci/run installs it)" >&2
        exit 1
    fi
    skip "$*"
}

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
for tool in dpkg dpkg-deb dpkg-shlibdeps file pkg-config systemd-analyze; do
    command -v $tool >/dev/null 2>&1 || lacking "no $tool (Debian: dpkg-dev, file, pkg-config, systemd)"
done
# One such test on the machine at a time, from any build folder: each installs the same package.
exec 9>/tmp/kelnf-debian-package-test.lock
flock -w 1800 9 || lacking "another Debian package test has held the machine's lock for half an hour"

# dpkg, waiting while another dpkg or apt holds dpkg's own lock.
dpkg_waiting() {
    local log=$WORK_DIR/dpkg.log attempt
    for attempt in $(seq 200); do
        dpkg "$@" >"$log" 2>&1 && return 0
        grep -qi "lock" "$log" || break
        sleep 3
    done
    cat "$log" >&2
    return 1
}

# Whether dpkg holds kelnf's files: installed, or part way in or out.
package_present() {
    dpkg-query -W -f='${Status}\n' kelnf 2>/dev/null | grep -qvE "not-installed|config-files"
}
if package_present; then
    skip "a kelnf package is on this machine already ($(dpkg-query -W -f='${Version} ${Status}' kelnf)); dpkg -r kelnf lets this test run"
fi

rm -rf "$WORK_DIR"
mkdir -p "$WORK_DIR"
run "$WORK_DIR/cpack.log" "$CPACK" --config "$BUILD_DIR/CPackConfig.cmake" -G DEB -B "$WORK_DIR"
deb=$(echo "$WORK_DIR"/kelnf_"$VERSION"_*.deb)
[ -f "$deb" ] || { cat "$WORK_DIR/cpack.log"; fail "no package made"; exit 1; }

# What it holds and needs.
files=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|')
for file in /usr/bin/kelhost /usr/bin/panelsim /usr/bin/kelsoak \
    /usr/lib/libkelnf.so /usr/lib/libkelnf.so.$SOVERSION /usr/lib/libkelnf.so.$VERSION \
    /usr/lib/liborbkit.so /usr/lib/liborbkit.so.$SOVERSION /usr/lib/liborbkit.so.$VERSION \
    /usr/include/kelnf.h /usr/include/kelnf_line.h /usr/include/orbkit.h \
    /usr/lib/cmake/KelNF/KelNFConfig.cmake /usr/lib/cmake/KelNF/KelNFConfigVersion.cmake \
    /usr/lib/pkgconfig/kelnf.pc /usr/lib/pkgconfig/orbkit.pc \
    /usr/share/man/man1/kelhost.1 /usr/share/man/man1/panelsim.1 /usr/share/man/man1/kelsoak.1 \
    /usr/lib/systemd/system/kelnf-serve@.service /usr/lib/sysusers.d/kelnf.conf \
    /usr/share/doc/kelnf/examples/site.toml \
    /usr/share/kelnf/web/index.html /usr/share/kelnf/web/login.html /usr/share/kelnf/web/page.js; do
    grep -qxF "$file" <<<"$files" || fail "the package lacks $file"
done
[ "$(dpkg-deb -f "$deb" Version)" = "$VERSION" ] || fail "package version $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
for package in libc6 libstdc++6 libtinfo6 libsqlite3-0 libmodbus5 libtomlplusplus3 libsystemd0 libmosquitto1 \
    libsodium23 libboost-json1.81.0 libboost-url1.81.0 libssl3; do
    sed 's/, /\n/g; s/ ([^)]*)//g' <<<"$depends" | grep -qxF "$package" || fail "Depends lacks $package: $depends"
done

# Installed. From here on it is removed on every way out, and the user its installing made with it.
user_before=$(getent passwd kelnf >/dev/null && echo yes || echo no)
etc_before=$([ -e /etc/kelnf ] && echo yes || echo no)
# Purged, so dpkg keeps no record of it either (its postrm keeps one after a removal).
remove() {
    if dpkg-query -W kelnf >/dev/null 2>&1; then
        dpkg_waiting --purge kelnf
    fi
    if [ "$user_before" = no ] && getent passwd kelnf >/dev/null; then
        userdel kelnf >/dev/null 2>&1
        getent group kelnf >/dev/null && groupdel kelnf >/dev/null 2>&1
    fi
}
trap remove EXIT
trap 'exit 1' INT TERM HUP
dpkg_waiting -i "$deb" || { fail "dpkg -i $deb"; exit 1; }

[ "$(command -v kelhost)" = /usr/bin/kelhost ] || fail "kelhost on PATH is \"$(command -v kelhost)\", not /usr/bin/kelhost"
output=$(kelhost info 2>&1) || fail "kelhost info: $output"
expect_line "$output" "name             NF Fire Alarm System" "kelhost info"
expect_line "$output" "library          /usr/lib/libkelnf.so" "kelhost info"
expect_line "$(kelhost --version 2>&1)" "kelhost $VERSION" "kelhost --version"
expect_line "$(panelsim --version 2>&1)" "panelsim $VERSION" "panelsim --version"
# Minimal Debian images tell dpkg to leave manual pages out (path-exclude); there they are not
# looked for.
if grep -rqs '^path-exclude=/usr/share/man/' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/; then
    echo "dpkg here leaves manual pages out (path-exclude): man is not asked"
elif command -v man >/dev/null 2>&1; then
    for page in kelhost panelsim kelsoak; do
        [ "$(man -w $page 2>&1)" = /usr/share/man/man1/$page.1 ] || fail "man -w $page: $(man -w $page 2>&1)"
    done
fi
ldconfig -p | grep -qF "liborbkit.so.$SOVERSION " || fail "liborbkit.so.$SOVERSION is not in ldconfig's cache"
[ "$(pkg-config --modversion kelnf 2>&1)" = "$VERSION" ] || fail "pkg-config kelnf: $(pkg-config --modversion kelnf 2>&1)"
# The service: its unit as systemd reads it (an instance of the template, for a site "demo"), the
# user it runs as, and the example site's file as serve checks it.
mkdir -p "$WORK_DIR/units"
ln -sf /usr/lib/systemd/system/kelnf-serve@.service "$WORK_DIR/units/kelnf-serve@demo.service"
# Its Documentation= names the manual page, which verify looks up unless man cannot find it here
# (no man-db, or manual pages left out, as above).
man_check=--man=yes
man -w kelhost >/dev/null 2>&1 || man_check=--man=no
output=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify $man_check "$WORK_DIR/units/kelnf-serve@demo.service" 2>&1) ||
    fail "systemd-analyze verify kelnf-serve@demo.service: $output"
[ -z "$output" ] || fail "systemd-analyze verify kelnf-serve@demo.service says: $output"
grep -qx "ExecStart=/usr/bin/kelhost serve --config /etc/kelnf/%i.toml" /usr/lib/systemd/system/kelnf-serve@.service ||
    fail "the unit does not start /usr/bin/kelhost serve --config /etc/kelnf/%i.toml"
getent passwd kelnf >/dev/null || fail "installing made no user kelnf"
id -nG kelnf 2>/dev/null | tr ' ' '\n' | grep -qx dialout || fail "kelnf is not in dialout: $(id -nG kelnf 2>&1)"
output=$(kelhost serve --config /usr/share/doc/kelnf/examples/site.toml --check 2>&1) ||
    fail "kelhost serve --check of the example site: $output"
# The sites' folder, as docs/service.md uses it: root's, read by the group kelnf only, so a site
# copied there is read by serve running as kelnf.
if [ "$etc_before" = no ]; then
    [ "$(stat -c '%U:%G %a' /etc/kelnf 2>&1)" = "root:kelnf 750" ] ||
        fail "/etc/kelnf is not root:kelnf 750: $(stat -c '%U:%G %a' /etc/kelnf 2>&1)"
    install -m 0640 -g kelnf /usr/share/doc/kelnf/examples/site.toml /etc/kelnf/package-test.toml
    if command -v runuser >/dev/null 2>&1; then
        output=$(runuser -u kelnf -- kelhost serve --config /etc/kelnf/package-test.toml --check 2>&1) ||
            fail "kelhost serve --check as kelnf of a site in /etc/kelnf: $output"
    fi
    rm -f /etc/kelnf/package-test.toml
fi
consumer_build find_package "$WORK_DIR/consumer"
consumer_check find_package "$WORK_DIR/consumer" /usr/include /usr/lib/libkelnf.so

# Removed, with nothing left behind.
dpkg_waiting -r kelnf || { fail "dpkg -r kelnf"; exit 1; }
package_present && fail "dpkg still holds kelnf: $(dpkg-query -W -f='${Status}' kelnf)"
while read -r file; do
    [ -d "$file" ] && continue
    { [ -e "$file" ] || [ -L "$file" ]; } && fail "left after removal: $file"
done <<<"$files"
[ -d /usr/lib/cmake/KelNF ] && fail "left after removal: /usr/lib/cmake/KelNF"
dpkg_waiting --purge kelnf || fail "dpkg --purge kelnf"
[ "$etc_before" = no ] && [ -e /etc/kelnf ] && fail "left after the purge: /etc/kelnf, empty"
ldconfig -p | grep -qF "liborbkit.so.$SOVERSION " && fail "liborbkit.so.$SOVERSION is still in ldconfig's cache"
command -v kelhost >/dev/null 2>&1 && fail "kelhost is still on PATH: $(command -v kelhost)"

if [ $failures -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "$(basename "$deb"): made, installed, checked and removed"
