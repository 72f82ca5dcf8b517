#!/bin/sh
# Makes the interpreter the program starts this server with: venv/bin/python beside this script, a
# virtual environment over Debian's python3. The server needs nothing beyond the standard library
# and espeak-ng.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ -x "$here/venv/bin/python" ] && "$here/venv/bin/python" -c '' 2>/dev/null; then
    exit 0
fi
rm -rf "$here/venv"
/usr/bin/python3 -m venv --without-pip "$here/venv"
if ! command -v espeak-ng >/dev/null 2>&1; then
    echo "glimvoran/setup.sh: espeak-ng is not installed; the server cannot speak without it" >&2
fi
