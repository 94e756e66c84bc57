#!/bin/sh
# Installs what the build and the tests need on a Debian machine (run as root).
set -eu
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
    build-essential cmake ninja-build pkg-config \
    qtbase5-dev qtbase5-dev-tools \
    python3 python3-pyftpdlib openssl ca-certificates \
    iproute2 util-linux procps psmisc \
    lshw dmidecode strace
