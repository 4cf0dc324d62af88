#!/usr/bin/env bash
# The short demonstration: installs what is missing, builds, starts a throw-away S3 store (Ceph
# RADOS Gateway) on loopback, runs a short benchmark against it and stops the store again, also
# when interrupted. Results go to benchmark.log in KB_DEMO_DIR (default: ./demo-run).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
port=${KB_DEMO_PORT:-18080}
run_dir=${KB_DEMO_DIR:-$root/demo-run}
access=DEMOACCESSKEY
secret=DEMOSECRETKEY0123456789

scripts/install-deps.sh --store
# A build directory of its own, so that the demo and the test command never share a configuration.
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKB_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo -j "$(nproc)" --target korvane-bench

store_dir=$(mktemp -d /tmp/kb-demo-store.XXXXXX)
stop_store() {
  "$root/scripts/local-rgw.sh" stop "$store_dir" || true
  rm -rf "$store_dir"
}
trap stop_store EXIT
trap 'exit 130' INT TERM

scripts/local-rgw.sh start "$store_dir" "$port" "$access" "$secret"

mkdir -p "$run_dir"
cd "$run_dir"
echo
echo "\$ korvane-bench -a $access -s ... -u http://127.0.0.1:$port -b korvane-demo -d 3 -t 4 -l 2 -z 64K"
"$root/build/demo/korvane-bench" -a "$access" -s "$secret" -u "http://127.0.0.1:$port" \
  -b korvane-demo -d 3 -t 4 -l 2 -z 64K
echo
echo "Result lines were appended to $run_dir/benchmark.log"
echo "The binary is $root/build/demo/korvane-bench (see README.md, \"Install\", to install it)"
