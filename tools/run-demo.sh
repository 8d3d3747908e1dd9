#!/usr/bin/env bash
# The demo in one command: installs what the build needs (as root, from Debian's archive),
# builds the driver, the reference host and the panel simulator into build/demo, and runs
# "kelhost demo": the simulated panel's scenario, monitored. Ctrl-C or q stops it.
# Extra arguments go to "kelhost demo" (for example --seconds 60 or --lines).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-packages.sh cmake ninja-build g++ libcli11-dev libncurses-dev libsqlite3-dev libmodbus-dev libtomlplusplus-dev libsystemd-dev libmosquitto-dev pkg-config

cmake --preset demo >/dev/null
cmake --build --preset demo
exec build/demo/bin/kelhost demo "$@"
