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
# The root holds the packages the Depends line names (names only): they follow from the libraries the
# shipped programs link. While those and make-deb stay the same, the last line is used again rather
# than installing and reading the whole package anew after every relink of the program.
key=$( {
  for elf in "$QV_BUILD/quorvantelix" "$QV_BUILD/mirelkast" "$QV_BUILD/tolvinard" \
    "$src/third_party/onnxruntime/lib/libonnxruntime.so"; do
    readelf -d "$elf" | grep NEEDED || true
  done
  cat "$src/scripts/make-deb"
} | sha256sum | cut -c1-16)
if [ -s "$QV_OUT.depends" ] && [ "$(cat "$QV_OUT.key" 2>/dev/null)" = "$key" ]; then
  depends=$(cat "$QV_OUT.depends")
else
  depends=$("$src/scripts/make-deb" "$QV_BUILD" "$QV_VERSION" --depends)
  printf '%s\n' "$depends" >"$QV_OUT.depends"
  printf '%s\n' "$key" >"$QV_OUT.key"
fi
root=$("$src/scripts/debian-root" "$depends")
printf '%s\n' "$root" >"$QV_OUT"
