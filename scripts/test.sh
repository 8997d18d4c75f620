#!/usr/bin/env bash
# Installs the dependencies, builds the sanitizer configuration, runs every
# fuzz target for a few seconds on its seeds, then every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset asan
cmake --build --preset asan
# A smoke run: each fuzz target gets 3 seconds, two at a time.
bash scripts/fuzz.sh 3
# Last, so that the test summary closes the output.
ctest --preset asan
