#!/bin/sh
# The README's set-up commands, for a fresh Debian 12 machine as root: `sh tools/setup.sh demo`,
# `sh tools/setup.sh test` (or any other target of the Makefile). make is the one thing the Makefile
# cannot install for itself; its deps target installs the compiler and every other package.
set -eu
cd "$(dirname "$0")/.."
if ! command -v make >/dev/null 2>&1; then
	apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y make
fi
exec make "$@"
