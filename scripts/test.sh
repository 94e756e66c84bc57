#!/bin/sh
# Builds and runs the test suite, plain and under the address and undefined-behaviour sanitizers.
# The whole-program tests need root (private mount and network namespaces).
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc)
for preset in default sanitize; do
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j 4
done
