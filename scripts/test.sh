#!/usr/bin/env bash
# Builds and runs the whole test suite: installs what is missing, checks formatting, builds with
# warnings as errors and runs every test, including those against a real S3 store started on
# loopback; then the same suite under AddressSanitizer+UBSan and under ThreadSanitizer.
#   KB_TEST_BUILDS="release asan tsan" (default) picks the builds; KB_JOBS sets the parallelism.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
builds=${KB_TEST_BUILDS:-release asan tsan}
jobs=${KB_JOBS:-$(nproc)}
export CTEST_OUTPUT_ON_FAILURE=1

step() { printf '\n== %s\n' "$*"; }

step "dependencies"
scripts/install-deps.sh --store

step "formatting"
mapfile -t sources < <(git ls-files '*.h' '*.cc')
clang-format --dry-run --Werror "${sources[@]}"

build() {
  local name=$1; shift
  step "build $name"
  cmake -S . -B "build/$name" -DKB_WERROR=ON "$@" >/dev/null
  cmake --build "build/$name" -j "$jobs"
}

store_dir=""
stop_store() {
  if [ -n "$store_dir" ]; then
    scripts/local-rgw.sh stop "$store_dir" || true
    rm -rf "$store_dir"
    store_dir=""
  fi
}
trap stop_store EXIT

for b in $builds; do
  case "$b" in
    release) build release -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
    asan) build asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined ;;
    tsan) build tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread ;;
    *) echo "test.sh: unknown build $b" >&2; exit 2 ;;
  esac
  step "tests ($b)"
  (cd "build/$b" && ctest -j "$jobs" -LE rgw --timeout 900)
  if [ "$b" = release ]; then
    step "tests against a real S3 store ($b)"
    store_dir=$(mktemp -d /tmp/kb-rgw.XXXXXX)
    port=${KB_RGW_PORT:-18480}
    scripts/local-rgw.sh start "$store_dir" "$port" KBTESTACCESSKEY KBTESTSECRETKEY
    (cd "build/$b" &&
      KB_RGW_ENDPOINT="http://127.0.0.1:$port" KB_RGW_ACCESS=KBTESTACCESSKEY \
      KB_RGW_SECRET=KBTESTSECRETKEY ctest -L rgw --timeout 900)
    stop_store
  fi
done
step "fuzzing"
# KB_FUZZ_SECONDS (default 30) is each fuzz target's time; 0 replays the corpora only.
KB_JOBS=$jobs scripts/fuzz.sh "${KB_FUZZ_SECONDS:-30}"
step "all tests passed"
