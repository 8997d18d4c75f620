#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: does nothing
# when all of them are present. Runs as root (or through sudo when available).
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libexpected-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  libelf-dev libssl-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-format clang-16 clang-tidy-16 libclang-rt-16-dev
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$package")
  fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

as_root=()
if [[ $(id -u) -ne 0 ]]; then
  as_root=(sudo)
fi

echo "installing: ${missing[*]}"
"${as_root[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
