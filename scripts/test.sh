#!/usr/bin/env bash
# Installs the dependencies, builds the sanitizer configuration and runs every
# test, then every fuzz target for a few seconds on its seeds.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset asan
cmake --build --preset asan
ctest --preset asan
# A smoke run: each fuzz target gets 3 seconds, two at a time.
bash scripts/fuzz.sh 3
