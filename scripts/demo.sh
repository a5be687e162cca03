#!/usr/bin/env bash
# Builds the module and runs the example host against it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec node examples/host.mjs "$@"
