#!/usr/bin/env bash
# What recording costs, and whether merging adds up: korvane-bench against a zero-cost sink (nginx
# on loopback: PUT 200 with the body dropped, GET of one static file, DELETE 204).
#
# 1. For each case (size:workers), REPS pairs of runs, one with KORVANE_BENCH_RESULTS set and one
#    without, their order swapped from pair to pair; per phase it prints the median rate of each
#    with its range, and the median of the ratio on/off taken within each pair.
# 2. With CLIENTS > 0: that many instances at once (each with its own bucket name and results
#    file), then korvane-bench-merge; it prints the sum of their own PUT and GET rates against the
#    merged ones (union window and common window).
#   bench/recording.sh [SECONDS [REPS [CLIENTS]]]   defaults 3, 5, 8
#   KB_BENCH_CASES (default "4K:1 4K:16"), KB_BENCH_SINK_CPUS, KB_BENCH_CLIENT_CPUS (taskset core
#   lists; default the sink on 6-10, the clients on 11-14), KB_BENCH_PORT (18390)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
secs=${1:-3}
reps=${2:-5}
clients=${3:-8}
cases=${KB_BENCH_CASES:-"4K:1 4K:16"}
port=${KB_BENCH_PORT:-18390}
sink_cpus=${KB_BENCH_SINK_CPUS:-6-10}
client_cpus=${KB_BENCH_CLIENT_CPUS:-11-14}

"$root/scripts/install-deps.sh" --bench
cmake -S "$root" -B "$root/build/bench" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKB_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build/bench" -j 4 --target korvane-bench korvane-bench-merge >/dev/null
bin="$root/build/bench/korvane-bench"
merge="$root/build/bench/korvane-bench-merge"

# shellcheck source=bench/sink.sh
. "$root/bench/sink.sh"
work=$(mktemp -d /tmp/kb-rec-bench.XXXXXX)
trap 'stop_sink; rm -rf "$work"' EXIT
start_sink "$work" "$port" "$sink_cpus" 5

rate() {  # rate PHASE FILE: the operations per second of a PUT or GET line
  awk -v phase="$1" '$0 ~ "^Loop 1: " phase " time" { gsub(",", ""); for (i = 1; i <= NF; i++)
    if ($i == "operations/sec.") print $(i - 1) }' "$2"
}
kb() {  # kb OUT BUCKET SIZE WORKERS [results file]
  local out=$1 bucket=$2 size=$3 workers=$4 results=${5:-}
  (cd "$work" && env ${results:+KORVANE_BENCH_RESULTS="$results"} taskset -c "$client_cpus" \
    "$bin" -a BENCH -s BENCHSECRET -u "http://127.0.0.1:$port" -b "$bucket" -d "$secs" \
    -t "$workers" -z "$size" >"$out" 2>&1) || { echo "korvane-bench failed:"; cat "$out"; exit 1; }
}

echo "sink: nginx on cores $sink_cpus; korvane-bench on cores $client_cpus; $secs s per phase," \
  "$reps pairs per case; $(nproc) cores, shared with other users"
: >"$work/raw"
for c in $cases; do
  IFS=: read -r size workers <<<"$c"
  head -c "$(numfmt --from=iec "$size")" /dev/urandom >"$work/www/object"
  for rep in $(seq "$reps"); do
    order="off on"; [ $((rep % 2)) -eq 0 ] && order="on off"
    for mode in $order; do
      if [ "$mode" = on ]; then
        rm -f "$work/r.jsonl"
        kb "$work/on.txt" bench "$size" "$workers" "$work/r.jsonl"
      else
        kb "$work/off.txt" bench "$size" "$workers"
      fi
    done
    for phase in PUT GET; do
      echo "$c $phase $(rate "$phase" "$work/off.txt") $(rate "$phase" "$work/on.txt")" >>"$work/raw"
    done
  done
done
printf '\n%-8s %-4s | %-28s | %-28s | %s\n' case phase "off ops/s med [min-max]" \
  "on ops/s med [min-max]" "on/off med [min-max]"
sort -k1,1 -k2,2 -s "$work/raw" | awk '
  function sort_(a, n,   i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j-1] > a[j]; j--) { t = a[j]; a[j] = a[j-1]; a[j-1] = t }
  }
  function med(a, n) { sort_(a, n); return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
  function flush() {
    if (n == 0) return
    m1 = med(off, n); m2 = med(on, n); m3 = med(r, n)
    printf "%-8s %-4s | %8.0f [%7.0f-%7.0f] | %8.0f [%7.0f-%7.0f] | %4.3f [%4.3f-%4.3f]\n",
      k1, k2, m1, off[1], off[n], m2, on[1], on[n], m3, r[1], r[n]
    n = 0
  }
  { if ($1 != k1 || $2 != k2) { flush(); k1 = $1; k2 = $2 }
    n++; off[n] = $3; on[n] = $4; r[n] = $4 / $3 }
  END { flush() }'

[ "$clients" -gt 0 ] || exit 0
# Many instances at once, each pinned to the client cores, 4 KiB objects, 4 workers each.
head -c 4096 /dev/urandom >"$work/www/object"
pids=()
for i in $(seq "$clients"); do
  KORVANE_BENCH_CLIENT="client-$i" kb "$work/c$i.txt" "bench-$i" 4K 4 "$work/c$i.jsonl" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
put_sum=0
get_sum=0
for i in $(seq "$clients"); do
  put_sum=$(awk -v a="$put_sum" -v b="$(rate PUT "$work/c$i.txt")" 'BEGIN { print a + b }')
  get_sum=$(awk -v a="$get_sum" -v b="$(rate GET "$work/c$i.txt")" 'BEGIN { print a + b }')
done
"$merge" "$work"/c*.jsonl >"$work/merged.txt"
echo
echo "$clients instances at once, 4 KiB, 4 workers each:"
grep -E '^Loop 1: (PUT|GET) (time|clients)' "$work/merged.txt"
for phase in PUT GET; do
  sum=$([ "$phase" = PUT ] && echo "$put_sum" || echo "$get_sum")
  awk -v phase="$phase" -v sum="$sum" '
    $0 ~ "^Loop 1: " phase " time" { gsub(",", ""); for (i = 1; i <= NF; i++)
      if ($i == "operations/sec.") u = $(i - 1) }
    $0 ~ "^Loop 1: " phase " clients" { for (i = 1; i <= NF; i++)
      if ($i == "operations/sec") c = $(i - 1) }
    END { printf "%s: sum of the clients own rates %.1f/s; merged union window %.1f/s (%.3f of the sum), common window %.1f/s (%.3f)\n",
      phase, sum, u, u / sum, c, c / sum }' "$work/merged.txt"
done
