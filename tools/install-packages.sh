#!/usr/bin/env bash
# Installs those of the named Debian packages that are missing: as root from Debian's archive
# (adding the i386 architecture first for a package named with :i386); as another user it
# names them for sudo apt-get install and fails.
#
#   install-packages.sh PACKAGE...
#   install-packages.sh --optional PACKAGE...
#
# With --optional nothing fails: what cannot be installed, or is missing for another user, is
# named, and the tests that need it skip with their reason.
set -euo pipefail

optional=false
if [ "${1:-}" = --optional ]; then
  optional=true
  shift
fi

missing=()
for package in "$@"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ "${#missing[@]}" -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  if $optional; then
    echo "Missing Debian packages, so the tests that need them will be skipped: sudo apt-get install ${missing[*]}" >&2
    exit 0
  fi
  echo "Missing Debian packages: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
for package in "${missing[@]}"; do
  if [[ $package == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
done
echo "Installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
if apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
  exit 0
fi
$optional || exit 1
# One at a time, so one that this machine cannot have does not keep the others out.
failed=()
for package in "${missing[@]}"; do
  apt-get install -y -qq --no-install-recommends "$package" || failed+=("$package")
done
[ "${#failed[@]}" -eq 0 ] || echo "Could not install ${failed[*]}: the tests that need them will be skipped" >&2
