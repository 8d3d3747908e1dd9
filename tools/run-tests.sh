#!/usr/bin/env bash
# Every test in one command: installs what every stage needs (as root, from Debian's archive),
# configures, builds into build/default and runs every suite, with the 32-bit Linux and the
# Windows builds as stages, the install and package tests, and ends with a summary of the
# stages and package tests, each skipped one with its reason.
#
#   bash tools/run-tests.sh           everything
#   bash tools/run-tests.sh --quick   the host build alone: no other stage, only its packages
set -uo pipefail
cd "$(dirname "$0")/.."

quick=false
case "${1:-}" in
  "") ;;
  --quick) quick=true ;;
  -h | --help)
    sed -n '2,8s/^# \{0,1\}//p' "$0"
    exit 0
    ;;
  *)
    echo "run-tests.sh: unknown option $1 (--quick, --help)" >&2
    exit 64
    ;;
esac

# The host build, its tests, the packages and the host project built against them.
host_packages=(cmake ninja-build g++ libgtest-dev libbenchmark-dev libcli11-dev libncurses-dev
  libsqlite3-dev libmodbus-dev libtomlplusplus-dev libsystemd-dev libmosquitto-dev libsodium-dev pkg-config dpkg-dev file groff-base systemd python3
  python3-pymodbus python3-serial-asyncio mosquitto mosquitto-clients python3-paho-mqtt python3-jinja2 openssl mbpoll
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libssl-dev chromium)
# node and npm run the operators' page's browser tests and the BACnet client's tests: Debian's,
# unless the machine has its own.
command -v npm >/dev/null 2>&1 || host_packages+=(nodejs npm)
# The stages: the 32-bit Linux build (qemu runs its programs on a kernel without 32-bit x86
# support) and the Windows builds with their suites under wine. A stage whose packages are
# missing is skipped with its reason.
stage_packages=(g++-multilib mingw-w64 wine wine32:i386 wine64 socat qemu-user-static)

bash tools/install-packages.sh "${host_packages[@]}" || exit 1
# The browser tests' npm packages, exactly as the lockfile pins them; never a browser download.
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix tests/web --no-audit --no-fund --loglevel=error || exit 1
# The BACnet client the BACnet/IP tests talk to, as its lockfile pins it.
npm ci --prefix tests/bacnet --no-audit --no-fund --loglevel=error || exit 1
rm -f build/default/Testing/Temporary/LastTest.log
if $quick; then
  cmake --preset default -DKELNF_RUN_OTHER_STAGES=OFF &&
    cmake --build --preset default &&
    ctest --preset default
  status=$?
else
  bash tools/install-packages.sh --optional "${stage_packages[@]}"
  cmake --workflow --preset default
  status=$?
fi
bash tools/test-summary.sh build/default
$quick && echo "  the stages (Stage.m32, Stage.windows, Stage.windows-x64) were left out: --quick"
exit $status
