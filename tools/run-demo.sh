#!/usr/bin/env bash
# The demo in one command: installs what the build needs (as root, from Debian's archive),
# builds the driver, the reference host and the panel simulator into build/demo, and runs
# "kelhost demo": the simulated panel's scenario, monitored. Ctrl-C or q stops it.
# Extra arguments go to "kelhost demo" (for example --seconds 60 or --lines).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ libcli11-dev libncurses-dev)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "The demo needs: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
fi

cmake --preset demo >/dev/null
cmake --build --preset demo
exec build/demo/bin/kelhost demo "$@"
