#!/usr/bin/env bash
# Measures korvane-bench against a zero-cost store (nginx on loopback: PUT answered 200 with the
# body discarded, GET served from one static file, DELETE 204), with wrk as the reference client
# at the same concurrency against the same sink in the same run.
#
# The sink and the clients run pinned to disjoint sets of cores (both printed). Each case runs
# REPS repetitions; inside each repetition wrk and korvane-bench take turns, the order swapped
# from one repetition to the next. Per case it prints medians with their ranges: ops/s of both
# clients, the ratio korvane-bench / wrk (taken within each repetition), client CPU per request
# and its ratio, the sink's busy cores during each client's run (a sink near its core count is
# the limit, not the client), and korvane-bench's memory per worker above its baseline and the
# object.
#   bench/run.sh [SECONDS [REPS]]          SECONDS per phase (default 3), REPS (default 3)
#   KB_BENCH_CASES="4K:1 4K:16 ..."          size:workers matrix; a "tls" suffix (4K:16:tls)
#                                          runs the case against the sink behind TLS
#   KB_BENCH_SINK_CPUS, KB_BENCH_CLIENT_CPUS core lists for taskset (defaults split the machine)
#   KB_BENCH_BINARY                          the binary under test
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
secs=${1:-3}
reps=${2:-3}
cases=${KB_BENCH_CASES:-"4K:1 4K:16 4K:64 4K:4096 1M:16 1M:64 64M:16 64M:64 4K:16:tls"}
port=${KB_BENCH_PORT:-18380}
tls_port=$((port + 1))

"$root/scripts/install-deps.sh" --bench
cmake -S "$root" -B "$root/build/bench" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKB_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build/bench" -j "$(nproc)" --target korvane-bench >/dev/null
bin=${KB_BENCH_BINARY:-"$root/build/bench/korvane-bench"}

# Default split, as measured on 15 cores: the sink on cores 6-10, the clients on 11-14.
ncpu=$(nproc)
nclient=$(( ncpu * 4 / 15 )); [ "$nclient" -ge 1 ] || nclient=1
nsink=$(( nclient + 1 )); [ $(( nsink + nclient )) -le "$ncpu" ] || nsink=$(( ncpu - nclient ))
[ "$nsink" -ge 1 ] || { echo "bench: needs at least 2 cores" >&2; exit 2; }
first_client=$(( ncpu - nclient ))
sink_cpus=${KB_BENCH_SINK_CPUS:-"$(( first_client - nsink ))-$(( first_client - 1 ))"}
client_cpus=${KB_BENCH_CLIENT_CPUS:-"$first_client-$(( ncpu - 1 ))"}
count_cpus() {  # "6-10,12" -> 6
  local n=0 part
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ "$part" == *-* ]]; then n=$(( n + ${part#*-} - ${part%-*} + 1 )); else n=$(( n + 1 )); fi
  done
  echo "$n"
}
sink_workers=$(count_cpus "$sink_cpus")
client_count=$(count_cpus "$client_cpus")

# shellcheck source=bench/sink.sh
. "$root/bench/sink.sh"
work=$(mktemp -d /tmp/kb-bench.XXXXXX)
trap 'stop_sink; rm -rf "$work"' EXIT
start_sink "$work" "$port" "$sink_cpus" "$sink_workers"

bytes_of() {
  case "$1" in
    *K) echo $(( ${1%K} * 1024 )) ;;
    *M) echo $(( ${1%M} * 1048576 )) ;;
    *) echo "$1" ;;
  esac
}

# Runs a client pinned to the client cores under /usr/bin/time; prints "cpu_s max_rss_kib
# wall_s sink_busy_cores" and keeps the client's output in $1.
timed() {
  local out=$1; shift
  local s0 s1 t0 t1
  s0=$(sink_cpu); t0=$(date +%s.%N)
  /usr/bin/time -f '%U %S %M' -o "$work/time" taskset -c "$client_cpus" "$@" > "$out" 2>&1
  t1=$(date +%s.%N); s1=$(sink_cpu)
  awk -v s0="$s0" -v s1="$s1" -v t0="$t0" -v t1="$t1" \
    '{ printf "%.3f %d %.3f %.2f\n", $1 + $2, $3, t1 - t0, (s1 - s0) / (t1 - t0) }' "$work/time"
}

# One figure of korvane-bench's PUT or GET line: its object count or its operation rate.
kb_field() {
  awk -v phase="$1" -v what="$2" '$0 ~ phase " time" {
    gsub(",", "")
    for (i = 1; i <= NF; i++) {
      if (what == "objects" && $i == "objects") print $(i + 2)
      if (what == "ops" && $i == "operations/sec.") print $(i - 1)
    }
  }' "$work/kb.txt"
}

# The process's own baseline (libraries, transport, bucket preparation): peak memory of a run that
# prepares the bucket and runs no loop, with a one-byte object.
read -r _ base_rss _ _ < <(cd "$work" && timed "$work/base.txt" "$bin" -a BENCH -s BENCHSECRET \
  -u "http://127.0.0.1:$port" -b bench -l 0 -z 1B)

echo "sink: nginx, $sink_workers workers on cores $sink_cpus; clients on cores $client_cpus;" \
  "$secs s per phase, $reps repetitions, $(nproc) cores in all"
echo "korvane-bench baseline peak memory: $(( base_rss / 1024 )) MiB"

# Per repetition and phase, one line of raw figures into $work/raw:
# case phase kb_ops wrk_ops kb_cpu_us_per_req wrk_cpu_us_per_req kb_sink_busy wrk_sink_busy mem_per_worker_kib
: > "$work/raw"
for c in $cases; do
  IFS=: read -r size conns mode <<<"$c"
  bytes=$(bytes_of "$size")
  head -c "$bytes" /dev/urandom > "$work/www/object"
  threads=$(( conns < client_count ? conns : client_count ))
  if [ "$mode" = tls ]; then
    url="https://127.0.0.1:$tls_port"
  else
    url="http://127.0.0.1:$port"
  fi
  cat > "$work/put.lua" <<LUA
wrk.method = "PUT"
local f = io.open("$work/www/object", "rb"); wrk.body = f:read("*a"); f:close()
LUA
  for rep in $(seq "$reps"); do
    order="wrk kb"; [ $(( rep % 2 )) -eq 0 ] && order="kb wrk"
    for client in $order; do
      if [ "$client" = wrk ]; then
        # korvane-bench waits for every answer; wrk's own 2 s time-out would count slow answers
        # of a saturated sink as errors.
        read -r wp_cpu _ _ wp_busy < <(timed "$work/wrk-put.txt" wrk -t "$threads" -c "$conns" \
          -d "${secs}s" --timeout 30s -s "$work/put.lua" "$url/bench/Object-1")
        read -r wg_cpu _ _ wg_busy < <(timed "$work/wrk-get.txt" wrk -t "$threads" -c "$conns" \
          -d "${secs}s" --timeout 30s "$url/bench/Object-1")
        for f in "$work/wrk-put.txt" "$work/wrk-get.txt"; do
          if grep -q -E 'Non-2xx|Socket errors: connect [1-9]|read [1-9]|write [1-9]' "$f"; then
            echo "wrk saw errors in case $c:"; cat "$f"; tail -5 "$work/logs/error.log"; exit 1
          fi
        done
        wp_n=$(awk '/requests in/ { print $1 }' "$work/wrk-put.txt")
        wg_n=$(awk '/requests in/ { print $1 }' "$work/wrk-get.txt")
        wp_ops=$(awk '/Requests\/sec/ { print $2 }' "$work/wrk-put.txt")
        wg_ops=$(awk '/Requests\/sec/ { print $2 }' "$work/wrk-get.txt")
      else
        (cd "$work" && rm -f benchmark.log)
        read -r k_cpu k_rss _ k_busy < <(cd "$work" && SSL_CERT_FILE="$work/cert.pem" \
          timed "$work/kb.txt" "$bin" -a BENCH -s BENCHSECRET -u "$url" -b bench -d "$secs" \
          -t "$conns" -z "$size")
        kp_n=$(kb_field PUT objects); kg_n=$(kb_field GET objects)
        kp_ops=$(kb_field PUT ops); kg_ops=$(kb_field GET ops)
        if [ -z "$kp_ops" ] || [ -z "$kg_n" ] || grep -q -E '^(Upload|Download) status|FATAL' "$work/kb.txt"; then
          echo "korvane-bench failed for $c:"; cat "$work/kb.txt"; exit 1
        fi
      fi
    done
    # korvane-bench's CPU covers its whole run (preparation, PUT, GET and the DELETE of every
    # upload) over all its requests; wrk's its PUT and GET runs. The sink's busy cores of
    # korvane-bench are averaged over its whole run, deletes and start-up included.
    awk -v c="$c" -v kp="$kp_ops" -v kg="$kg_ops" -v wp="$wp_ops" -v wg="$wg_ops" \
        -v kc="$k_cpu" -v kn="$(( 2 * kp_n + kg_n ))" -v wc="$wp_cpu $wg_cpu" -v wn="$wp_n $wg_n" \
        -v kb="$k_busy" -v wb="$wp_busy $wg_busy" -v rss="$k_rss" -v base="$base_rss" \
        -v obj="$bytes" -v workers="$conns" 'BEGIN {
      split(wc, w); split(wn, n); split(wb, b)
      kcpu = 1e6 * kc / kn; wcpu = 1e6 * (w[1] + w[2]) / (n[1] + n[2])
      mem = (rss - base - obj / 1024) / workers
      printf "%s PUT %s %s %.2f %.2f %s %s %.1f\n", c, kp, wp, kcpu, wcpu, kb, b[1], mem
      printf "%s GET %s %s %.2f %.2f %s %s %.1f\n", c, kg, wg, kcpu, wcpu, kb, b[2], mem
    }' >> "$work/raw"
  done
done

# Medians and ranges over the repetitions of each case and phase.
printf '\n%-12s %-4s | %-26s | %-26s | %-18s | %-12s %-12s %-18s | %-11s %-11s | %s\n' \
  case phase "kb ops/s med [min-max]" "wrk ops/s med [min-max]" "ops ratio [range]" \
  "kb us/req" "wrk us/req" "cpu ratio [range]" "sink kb" "sink wrk" "kb KiB/worker"
sort -k1,1 -k2,2 -s "$work/raw" | awk '
  function med(a, n,   i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j-1] > a[j]; j--) { t = a[j]; a[j] = a[j-1]; a[j-1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function mn(a, n,   i, m) { m = a[1]; for (i = 2; i <= n; i++) if (a[i] < m) m = a[i]; return m }
  function mx(a, n,   i, m) { m = a[1]; for (i = 2; i <= n; i++) if (a[i] > m) m = a[i]; return m }
  function flush() {
    if (n == 0) return
    printf "%-12s %-4s | %8.0f [%7.0f-%7.0f] | %8.0f [%7.0f-%7.0f] | %4.2f [%4.2f-%4.2f] | %-12.1f %-12.1f %4.2f [%4.2f-%4.2f] | %-11.1f %-11.1f | %.0f\n",
      key1, key2, med(ko, n), mn(ko, n), mx(ko, n), med(wo, n), mn(wo, n), mx(wo, n),
      med(ro, n), mn(ro, n), mx(ro, n), med(kc, n), med(wc, n), med(rc, n), mn(rc, n), mx(rc, n),
      med(kb, n), med(wb, n), med(mem, n)
    n = 0
  }
  {
    if ($1 != key1 || $2 != key2) { flush(); key1 = $1; key2 = $2 }
    n++; ko[n] = $3; wo[n] = $4; ro[n] = $3 / $4; kc[n] = $5; wc[n] = $6; rc[n] = $5 / $6
    kb[n] = $7; wb[n] = $8; mem[n] = $9
  }
  END { flush() }'
