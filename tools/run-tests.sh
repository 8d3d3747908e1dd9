#!/usr/bin/env bash
# Every test in one command: installs what the build needs (as root, from Debian's archive),
# then configures, builds into build/default and runs every suite, with the 32-bit Linux and
# Windows stages where their toolchains are installed (skipped with the reason otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-packages.sh cmake ninja-build g++ libgtest-dev libbenchmark-dev libcli11-dev libncurses-dev
cmake --workflow --preset default
