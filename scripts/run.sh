#!/usr/bin/env bash
# Runs the acceptance test on the simulated card: installs what is missing,
# builds the release configuration and runs one case (default "all") with
# its log on the terminal. Exits with the harness's status.
#
#   bash scripts/run.sh [case]
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $# -gt 1 ]]; then
  echo "usage: bash scripts/run.sh [case]" >&2
  exit 2
fi

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target kez-hardware-e2e kez_sdk_tree kez_sim_configuration

build=build/release
export SORVEL_SDK_ENABLED="$PWD/$build/sdk"
export KEZ_CONFIG="$PWD/$build/sim/k910.kezcfg"
export KEZ_DEVICE=sim:k910
export KEZ_GRAPH_TEST="${1:-${KEZ_GRAPH_TEST:-all}}"
exec "$build/bin/kez-hardware-e2e"
