#!/usr/bin/env bash
# Runs every fault and load run against the built module (build/ unless TOVRAN_NODE says another)
# and prints each run's figures as a line of JSON. Not part of the tests: it takes minutes.
set -euo pipefail
cd "$(dirname "$0")/../.."
export TOVRAN_NODE="${TOVRAN_NODE:-$PWD/build/libs/tovran-node/tovran_node.node}"
status=0
for run in calls_workers task_flood watch_churn faults; do
  timeout 900 node --expose-gc "bench/stress/$run.mjs" || status=1
done
exit $status
