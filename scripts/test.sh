#!/usr/bin/env bash
# Installs the dependencies, builds the sanitizer configuration, runs every
# fuzz target for a few seconds on its seeds, builds the release
# configuration's every target and runs each benchmark once, briefly, so
# that neither rots; then every test. Prints how long each stage took.
set -euo pipefail
cd "$(dirname "$0")/.."

stages=()
# Runs one stage and records its time; a failing stage ends the script with
# its status (after the times so far are shown).
stage() {
  local name=$1 start=$SECONDS status=0
  shift
  echo "== $name"
  "$@" || status=$?
  stages+=("$(printf '%-26s %5d s' "$name" $((SECONDS - start)))")
  if [[ $status -ne 0 ]]; then
    echo "== stage times (stopped at $name, status $status)"
    printf '%s\n' "${stages[@]}"
    exit "$status"
  fi
}

smoke_benchmarks() {
  local bench
  for bench in build/release/bench/kez_bench_*; do
    echo "-- $(basename "$bench")"
    "$bench" --benchmark_min_time=0.01 || return $?
  done
}

stage "dependencies" bash scripts/install-deps.sh
stage "configure asan" cmake --preset asan
stage "build asan" cmake --build --preset asan
# A smoke run: each fuzz target gets 3 seconds, two at a time.
stage "fuzz smoke" bash scripts/fuzz.sh 3
stage "configure release" cmake --preset release
stage "build release" cmake --build --preset release
stage "benchmark smoke" smoke_benchmarks
# Last, so that the test summary and the times close the output.
stage "tests (asan)" ctest --preset asan
echo "== stage times"
printf '%s\n' "${stages[@]}"
