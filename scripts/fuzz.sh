#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang under AddressSanitizer+UBSan (build/fuzz),
# replays every kept crash input, then fuzzes each target for SECONDS (default 30) from a copy of
# its seed corpus, so that the repository's corpora never change. 0 seconds replays the crash
# inputs and the corpora without fuzzing.
#   KB_JOBS sets the build's parallelism and how many targets run at once (default: the cores);
#   KB_FUZZ_CXX names the compiler (default clang++-14).
# Exits 1 when a target crashes, leaks, times out or runs out of memory, naming the input that
# did it, which is kept with the target's log in a directory under /tmp; 2 on a bad argument.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

usage() {
  echo "usage: scripts/fuzz.sh [SECONDS]" >&2
  exit 2
}
[ $# -le 1 ] || usage
seconds=${1:-30}
if ! [[ "$seconds" =~ ^[0-9]{1,6}$ ]]; then
  echo "fuzz.sh: SECONDS must be a whole number of seconds, not \"$seconds\"" >&2
  exit 2
fi
seconds=$((10#$seconds))
jobs=${KB_JOBS:-$(nproc)}
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz.sh: KB_JOBS must be a positive whole number, not \"$jobs\"" >&2
  exit 2
fi
cxx=${KB_FUZZ_CXX:-clang++-14}
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz.sh: $cxx not found; scripts/install-deps.sh installs clang-14 and libFuzzer" >&2
  exit 2
fi

build=build/fuzz
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKB_FUZZ=ON -DKB_BUILD_TESTS=OFF -DKB_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs" --target kb_fuzz

mapfile -t targets < <(find tests/fuzz/corpus -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz.sh: no corpus under tests/fuzz/corpus" >&2
  exit 1
fi
work=$(mktemp -d /tmp/kb-fuzz.XXXXXX)

# Runs one target in $work/<target>, leaving its exit status in the file "status" there.
run_target() {
  local target=$1 dir=$work/$1
  local binary=$build/tests/fuzz/fuzz_$target
  local status=0
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp -R "tests/fuzz/corpus/$target/." "$dir/corpus/"
  local options=(-rss_limit_mb=2048 -timeout=10 "-artifact_prefix=$dir/artifacts/")
  if [ -f "tests/fuzz/dict/$target.dict" ]; then
    options+=("-dict=tests/fuzz/dict/$target.dict")
  fi
  if [ ! -x "$binary" ]; then
    echo "no binary $binary: every corpus folder needs its target in tests/fuzz/CMakeLists.txt" \
      >"$dir/log"
    echo 1 >"$dir/status"
    return
  fi
  # Kept crash inputs first: each must now run clean.
  local crashes=()
  if [ -d "tests/fuzz/crashes/$target" ]; then
    mapfile -t crashes < <(find "tests/fuzz/crashes/$target" -type f | sort)
  fi
  if [ ${#crashes[@]} -gt 0 ]; then
    timeout 300 "$binary" "${options[@]}" "${crashes[@]}" >"$dir/log" 2>&1 || status=$?
  fi
  if [ "$status" -eq 0 ]; then
    local limit=(-runs=0)
    [ "$seconds" -gt 0 ] && limit=("-max_total_time=$seconds")
    # The outer bound only matters if the fuzzer itself stops keeping time.
    timeout $((seconds + 300)) "$binary" "${options[@]}" "${limit[@]}" "$dir/corpus" \
      >>"$dir/log" 2>&1 || status=$?
  fi
  echo "$status" >"$dir/status"
}

export UBSAN_OPTIONS=print_stacktrace=1
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
wait

failed=0
for target in "${targets[@]}"; do
  dir=$work/$target
  status=$(cat "$dir/status" 2>/dev/null || echo "no status")
  runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$dir/log" | tail -n 1)
  if [ "$status" = 0 ]; then
    if [ "$seconds" -eq 0 ]; then
      echo "fuzz_$target: kept crash inputs and corpus replayed, no crash"
    else
      echo "fuzz_$target: ${runs:-0} runs in ${seconds} s, no crash"
    fi
    continue
  fi
  failed=1
  mapfile -t inputs < <(find "$dir/artifacts" -type f 2>/dev/null | sort)
  if [ ${#inputs[@]} -eq 0 ]; then
    # A kept crash input that fails again leaves no artifact: libFuzzer names it before running.
    mapfile -t inputs < <(sed -n 's/^Running: //p' "$dir/log" | tail -n 1)
  fi
  tail -n 40 "$dir/log" >&2
  echo "fuzz.sh: fuzz_$target failed (exit status $status); its log: $dir/log" >&2
  if [ ${#inputs[@]} -gt 0 ]; then
    for input in "${inputs[@]}"; do
      echo "fuzz.sh: fuzz_$target input that failed: $input" >&2
    done
    echo "fuzz.sh: replay with $build/tests/fuzz/fuzz_$target ${inputs[0]}" >&2
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz.sh: FAILED; inputs and logs kept in $work" >&2
  exit 1
fi
rm -rf "$work"
