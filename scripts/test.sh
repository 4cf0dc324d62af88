#!/usr/bin/env bash
# Builds and runs the whole test suite: installs what is missing, checks formatting and the shell
# scripts, builds with warnings as errors and runs every test, including those against a real S3
# store started on loopback and four clients merged against another (scripts/multi-client.sh), runs
# clang-tidy, builds and checks the Debian package and the manual page; then the same suite under
# AddressSanitizer+UBSan and under ThreadSanitizer. A step that runs no test fails.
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

step "shell scripts"
mapfile -t scripts < <(git ls-files '*.sh' .ci/run)
shellcheck "${scripts[@]}"

build() {
  local name=$1; shift
  step "build $name"
  cmake -S . -B "build/$name" -DKB_WERROR=ON -DKB_BUILD_TESTS=ON "$@" >/dev/null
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
  (cd "build/$b" && ctest -j "$jobs" -LE rgw --timeout 900 --no-tests=error)
  if [ "$b" = release ]; then
    step "clang-tidy ($b)"
    run-clang-tidy -quiet -j "$jobs" -p "build/$b" "^$root/src/.*\.cc\$" >"build/$b/clang-tidy.log" 2>&1 ||
      { grep -E 'error:|warning:' "build/$b/clang-tidy.log" | sort -u >&2; exit 1; }

    step "package and manual page ($b)"
    scripts/check-package.sh "build/$b"

    step "tests against a real S3 store ($b)"
    store_dir=$(mktemp -d /tmp/kb-rgw.XXXXXX)
    port=${KB_RGW_PORT:-18480}
    scripts/local-rgw.sh start "$store_dir" "$port" KBTESTACCESSKEY KBTESTSECRETKEY
    (cd "build/$b" &&
      KB_RGW_ENDPOINT="http://127.0.0.1:$port" KB_RGW_DIR="$store_dir" KB_RGW_ACCESS=KBTESTACCESSKEY \
      KB_RGW_SECRET=KBTESTSECRETKEY KB_RGW_REQUIRED=1 ctest -L rgw --timeout 900 --no-tests=error)
    stop_store

    # Its own store and client hosts, all stopped again by the script; SIGTERM at the limit runs
    # that clean-up too.
    step "four clients against a real S3 store, merged ($b)"
    KB_MC_BUILD="$root/build/$b" KB_MC_PORT=${KB_MC_PORT:-18700} \
      timeout --signal=TERM --kill-after=60 600 scripts/multi-client.sh 4
  fi
done
step "fuzzing"
# KB_FUZZ_SECONDS (default 30) is each fuzz target's time; 0 replays the corpora only.
KB_JOBS=$jobs scripts/fuzz.sh "${KB_FUZZ_SECONDS:-30}"
step "all tests passed"
