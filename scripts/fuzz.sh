#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset, clang-16) and runs each one for
# SECONDS (default 60), two at a time, on a scratch copy of its seed corpus.
# Prints per target the executions, the final coverage and any crash file;
# exits non-zero on any crash, leak, timeout or sanitizer report.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]     # targets: fuzz/CMakeLists.txt, without "fuzz_"
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [[ "$seconds" -eq 0 ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2
  exit 2
fi

# Longest input per target: enough for the largest real input of its kind and
# some room past the limits the parser checks.
declare -A max_len=(
  [config_replay]=4096      # 12-byte header, 8 bytes per register write
  [elf_inspect]=8192
  [elf_link]=8192
  [loader_bootloader]=8192  # the segment is at most 0x1000 bytes
  [package]=16384           # up to three blobs of 4 KiB
  [frame_tile]=4096         # four frames and then some
  [sdk_assembler]=16384
  [sdk_gp]=16384
  [sim_bootloader]=5120     # 0x1000 bytes and one block more
  [sim_batch]=131072        # a batch table and 64 one-frame images, twice over
)
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  targets=(config_replay elf_inspect elf_link loader_bootloader package frame_tile
           sdk_assembler sdk_gp sim_bootloader sim_batch)
fi
for target in "${targets[@]}"; do
  if [[ -z "${max_len[$target]:-}" ]]; then
    echo "scripts/fuzz.sh: unknown target $target" >&2
    exit 2
  fi
done

bash scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

bin=build/fuzz/fuzz/bin
seeds=build/fuzz/fuzz/corpus
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kez-fuzz-XXXXXX")

run_target() {
  local target=$1 dir=$scratch/$1
  mkdir -p "$dir/corpus"
  cp "$seeds/$target"/* "$dir/corpus/"
  local status=0
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$bin/fuzz_$target" -max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" >"$dir/log" 2>&1 || status=$?
  echo "$status" >"$dir/status"
}

# Two fuzzers at a time; each is one process.
running=0
for target in "${targets[@]}"; do
  if [[ $running -ge 2 ]]; then
    wait -n
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
wait

failed=0
printf '%-18s %12s %8s %8s  %s\n' target executions cov ft result
for target in "${targets[@]}"; do
  dir=$scratch/$target
  log=$dir/log
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  coverage=$(grep -E '^#[0-9]+' "$log" | grep ' cov: ' | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$coverage")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$coverage")
  artifacts=$(find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' \
    -o -name 'timeout-*' -o -name 'oom-*' \) | tr '\n' ' ')
  result=ok
  if [[ "$(cat "$dir/status")" != 0 || -n "$artifacts" ]] ||
     grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY: ' "$log"; then
    result="FAILED ${artifacts:-(see $log)}"
    failed=1
  fi
  printf '%-18s %12s %8s %8s  %s\n' "$target" "${executions:-?}" "${cov:-?}" "${ft:-?}" "$result"
done

if [[ $failed -ne 0 ]]; then
  echo "fuzzing found a failure; logs and inputs are kept in $scratch" >&2
  exit 1
fi
rm -rf "$scratch"
