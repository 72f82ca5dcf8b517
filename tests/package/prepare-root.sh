#!/usr/bin/env bash
# Writes to $QV_OUT the folder of a clean Debian 12 root that holds the dependencies of the package
# this build makes, or an empty first line and the reason why there is none.
set -euo pipefail
src=$1
why=""
if [ "$(id -u)" -ne 0 ]; then
  why="making a Debian root needs root"
elif ! command -v mmdebstrap >/dev/null; then
  why="mmdebstrap is not installed (scripts/bootstrap installs it)"
fi
if [ -n "$why" ]; then
  printf '\n%s\n' "$why" >"$QV_OUT"
  echo "prepare-root: $why; the installed-package test will be skipped" >&2
  exit 0
fi
depends=$("$src/scripts/make-deb" "$QV_BUILD" "$QV_VERSION" --depends)
root=$("$src/scripts/debian-root" "$depends")
printf '%s\n' "$root" >"$QV_OUT"
