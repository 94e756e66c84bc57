#!/bin/sh
# The agent service's soak and idle figures on this machine. Run as root from the source tree
# after a build:
#
#   sh bench/soak.sh [build folder, default build/default] [ticks, default 200] [idle seconds, 60]
#
# Inside private mount, process, network and host-name namespaces (nothing of the machine
# changes): enrols the agent against the test manager, drives the given number of forced ticks
# with a fast collector stand-in and prints the service's resident size and open descriptors
# (flat from the 20th tick to the last is the target), then leaves the agent at rest and prints
# both daemons' resident size (target: under 8 MB each) and context switches over the idle time
# (target: none for the service between its ticks; the watchdog passes once a minute).
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/default}" && pwd)
soak="$build/bench/tavik_soak"
[ -x "$soak" ] || { echo "missing $soak: build first" >&2; exit 1; }
if [ "$(id -u)" != 0 ]; then
    echo "run as root: the soak needs private namespaces" >&2
    exit 1
fi
exec "$soak" "${2:-200}" "${3:-60}"
