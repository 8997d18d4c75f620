#!/usr/bin/env bash
# A long soak of the stack on the simulated card: generated graphs from
# consecutive seeds, split over parallel kez-random processes, every failure
# shrunk into a graph file under the soak directory. Prints each process's
# progress every minute and the summaries at the end; exits 1 when any graph
# failed.
#
#   bash scripts/soak.sh [graphs] [first seed] [processes]
#
# KEZ_SOAK_BUILD picks the build tree (default build/release, configured and
# built here); KEZ_SOAK_DIR the output directory (default soak-<time>).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $# -gt 3 ]]; then
  echo "usage: bash scripts/soak.sh [graphs] [first seed] [processes]" >&2
  exit 2
fi
graphs=${1:-10000}
seed=${2:-1}
jobs=${3:-2}

build=${KEZ_SOAK_BUILD:-build/release}
if [[ -z ${KEZ_SOAK_BUILD:-} ]]; then
  cmake --preset release >/dev/null
fi
cmake --build "$build" --target kez-random >/dev/null

out=${KEZ_SOAK_DIR:-soak-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$out"
per=$(((graphs + jobs - 1) / jobs))
pids=()
for ((j = 0; j < jobs; ++j)); do
  first=$((seed + j * per))
  count=$((graphs - j * per < per ? graphs - j * per : per))
  ((count > 0)) || break
  # Progress goes to the log a line per hundred graphs.
  "$build/bin/kez-random" --seed "$first" --count "$count" --failures "$out/failures" \
    >"$out/soak-$j.log" 2>&1 &
  pids+=($!)
done
echo "soak of $graphs graphs from seed $seed in ${#pids[@]} processes: $out"

running() {
  for pid in "${pids[@]}"; do
    kill -0 "$pid" 2>/dev/null && return 0
  done
  return 1
}
ticks=0
while running; do
  sleep 5
  if ((++ticks % 12 == 0)); then
    for log in "$out"/soak-*.log; do
      echo "$(basename "$log"): $(grep '^\[' "$log" | tail -n 1)"
    done
  fi
done

status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
grep -h -A 1000 '^seeds ' "$out"/soak-*.log || true
# Totals over the processes: graphs, combined rate, outcomes.
grep -h '^seeds ' "$out"/soak-*.log | awk -F'[ :,()]+' '
  { graphs += $3; rate += $5; ran += $7; refused += $10; failed += $14
    host += $16; host_rate += $20; plain += $22; plain_rate += $24 }
  END { printf "total: %d graphs, %.2f graphs/s: %d ran clean, %d refused as predicted, %d failed, %d with host bindings (%.2f graphs/s), %d without (%.2f graphs/s)\n",
        graphs, rate, ran, refused, failed, host, host_rate, plain, plain_rate }'
exit "$status"
