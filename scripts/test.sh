#!/usr/bin/env bash
# Builds everything and runs every test: GoogleTest executables and the node --test suites.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cd build
ctest --output-on-failure -j "$(nproc)" "$@"
