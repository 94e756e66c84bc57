#!/bin/sh
# Fresh Debian machine: install the build dependencies, then configure and build.
set -eu
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ]; then
    sh scripts/install-deps.sh
else
    sudo sh scripts/install-deps.sh
fi
cmake --preset default
cmake --build --preset default -j "$(nproc)"
