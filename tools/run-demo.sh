#!/usr/bin/env bash
# The demo in one command: installs what the build needs (as root, from Debian's archive),
# builds the driver, the reference host and the panel simulator into build/demo, and runs
# "kelhost demo": the simulated panel's scenario, monitored. Ctrl-C or q stops it.
# Extra arguments go to "kelhost demo" (for example --seconds 60 or --lines).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-packages.sh cmake ninja-build g++ libcli11-dev libncurses-dev libsqlite3-dev libmodbus-dev libtomlplusplus-dev libsystemd-dev libmosquitto-dev libsodium-dev libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libssl-dev pkg-config

# A first build compiles everything: about 9 minutes on a 2-core machine. Ninja's status line
# shows the step, the share done and the seconds gone, so the wait is never silent.
if [ ! -f build/demo/bin/kelhost ]; then
  echo "run-demo.sh: building the driver, kelhost and panelsim into build/demo; a first build takes" \
    "about 9 minutes on 2 cores ($(nproc) here), later runs only what changed"
fi
cmake --preset demo >/dev/null
NINJA_STATUS="[%f/%t steps, %p, %es] " cmake --build --preset demo
exec build/demo/bin/kelhost demo "$@"
