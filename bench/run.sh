#!/usr/bin/env bash
# Measures korvane-bench against a zero-cost store (nginx on loopback: PUT answered 200 with the
# body discarded, GET served from one static file, DELETE 204), with wrk at the same concurrency
# as the reference client on the same machine in the same run. Prints, per case, ops/s and MB/s
# of both, client CPU seconds per 1000 requests, the ratios korvane-bench / wrk, and
# korvane-bench's peak memory.
#   bench/run.sh [SECONDS]      SECONDS per phase (default 3)
#   KB_BENCH_CASES="4K:1 4K:16 ..." overrides the size:workers matrix.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
secs=${1:-3}
cases=${KB_BENCH_CASES:-"4K:1 4K:16 4K:64 1M:1 1M:16 1M:64 64M:1 64M:16 64M:64 4K:4096"}
port=${KB_BENCH_PORT:-18380}

"$root/scripts/install-deps.sh" --bench
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/release" -j "$(nproc)" --target korvane-bench >/dev/null
bin=${KB_BENCH_BINARY:-"$root/build/release/korvane-bench"}

work=$(mktemp -d /tmp/kb-bench.XXXXXX)
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/logs"
chmod 755 "$work" "$work/www"  # nginx's workers run as another user
workers=$(nproc)
cat > "$work/nginx.conf" <<CONF
worker_processes $workers;
worker_rlimit_nofile 16384;
daemon off;
error_log $work/logs/error.log error;
pid $work/nginx.pid;
events { worker_connections 16384; }
http {
  access_log off;
  client_max_body_size 0;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  sendfile on;
  tcp_nodelay on;
  server {
    listen 127.0.0.1:$port backlog=8192 reuseport;
    root $work/www;
    location / {
      if (\$request_method = PUT) { return 200; }
      if (\$request_method = DELETE) { return 204; }
      if (\$args ~ "versions") {
        return 200 '<?xml version="1.0" encoding="UTF-8"?><ListVersionsResult><IsTruncated>false</IsTruncated></ListVersionsResult>';
      }
      rewrite ^ /object break;
    }
  }
}
CONF
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done

bytes_of() {
  case "$1" in
    *K) echo $(( ${1%K} * 1024 )) ;;
    *M) echo $(( ${1%M} * 1048576 )) ;;
    *) echo "$1" ;;
  esac
}

# Runs a command under /usr/bin/time; prints "cpu_seconds max_rss_kib" and keeps its output.
timed() {
  local out=$1; shift
  /usr/bin/time -f '%U %S %M' -o "$work/time" "$@" > "$out" 2>&1
  awk '{ printf "%.3f %d\n", $1 + $2, $3 }' "$work/time"
}

# The process's own baseline (libraries, transport, bucket preparation): peak memory of a run that
# prepares the bucket and runs no loop, with a one-byte object. Figures below add to it.
read -r _ base_rss < <(cd "$work" && timed "$work/base.txt" "$bin" -a BENCH -s BENCHSECRET \
  -u "http://127.0.0.1:$port" -b bench -l 0 -z 1B)
echo "korvane-bench baseline peak memory: $(( base_rss / 1024 )) MiB"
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

printf '%-10s %-5s | %12s %12s %12s | %12s %12s %12s | %9s %9s %9s | %10s\n' \
  case phase kb_ops/s wrk_ops/s ratio kb_MB/s wrk_MB/s ratio kb_cpu/k wrk_cpu/k ratio 'kb_mem-obj/worker_KiB'
for c in $cases; do
  size=${c%%:*}; conns=${c##*:}
  bytes=$(bytes_of "$size")
  head -c "$bytes" /dev/urandom > "$work/www/object"
  threads=$(( conns < workers ? conns : workers ))

  # Reference: wrk PUT with the object as body, then wrk GET.
  cat > "$work/put.lua" <<LUA
wrk.method = "PUT"
local f = io.open("$work/www/object", "rb"); wrk.body = f:read("*a"); f:close()
LUA
  read -r wrk_put_cpu _ < <(timed "$work/wrk-put.txt" wrk -t "$threads" -c "$conns" -d "${secs}s" \
    -s "$work/put.lua" "http://127.0.0.1:$port/bench/Object-1")
  read -r wrk_get_cpu _ < <(timed "$work/wrk-get.txt" wrk -t "$threads" -c "$conns" -d "${secs}s" \
    "http://127.0.0.1:$port/bench/Object-1")
  for f in "$work/wrk-put.txt" "$work/wrk-get.txt"; do
    if grep -q -E 'Non-2xx|Socket errors' "$f"; then
      echo "wrk saw errors in case $c:"; cat "$f"
      curl -sS -X PUT --data-binary @"$work/www/object" -D - -o /dev/null "http://127.0.0.1:$port/bench/Object-1"
      cat "$work/put.lua"; tail -5 "$work/logs/error.log"
      exit 1
    fi
  done
  wrk_put_n=$(awk '/requests in/ { print $1 }' "$work/wrk-put.txt")
  wrk_get_n=$(awk '/requests in/ { print $1 }' "$work/wrk-get.txt")
  wrk_put_ops=$(awk '/Requests\/sec/ { print $2 }' "$work/wrk-put.txt")
  wrk_get_ops=$(awk '/Requests\/sec/ { print $2 }' "$work/wrk-get.txt")

  (cd "$work" && rm -f benchmark.log)
  read -r kb_cpu kb_rss < <(cd "$work" && timed "$work/kb.txt" "$bin" -a BENCH -s BENCHSECRET \
    -u "http://127.0.0.1:$port" -b bench -d "$secs" -t "$conns" -z "$size")
  # "Loop 1: PUT time 3.0 secs, objects = N, speed = ..., R operations/sec."
  kb_put_n=$(kb_field PUT objects); kb_get_n=$(kb_field GET objects)
  kb_put_ops=$(kb_field PUT ops); kb_get_ops=$(kb_field GET ops)
  kb_n=$(( 2 * kb_put_n + kb_get_n ))  # every upload is deleted again
  if [ -z "$kb_put_ops" ] || [ -z "$kb_get_n" ] || grep -q -E '^(Upload|Download) status' "$work/kb.txt"; then
    echo "korvane-bench failed for $c:"; cat "$work/kb.txt"; exit 1
  fi
  # CPU per 1000 requests: korvane-bench's whole run (PUT, GET and the DELETE of every upload)
  # against wrk's PUT and GET runs.
  awk -v c="$size:$conns" -v b="$bytes" -v kp="$kb_put_ops" -v kg="$kb_get_ops" \
      -v wp="$wrk_put_ops" -v wg="$wrk_get_ops" -v kc="$kb_cpu" -v kn="$kb_n" \
      -v wc="$wrk_put_cpu $wrk_get_cpu" -v wn="$wrk_put_n $wrk_get_n" -v rss="$kb_rss" \
      -v base="$base_rss" -v workers="$conns" 'BEGIN {
    split(wc, w); split(wn, n)
    kcpu = 1000 * kc / kn; wcpu = 1000 * (w[1] + w[2]) / (n[1] + n[2])
    printf "%-10s %-5s | %12.0f %12.0f %12.2f | %12.1f %12.1f %12.2f | %9.4f %9.4f %9.2f | %10.0f\n",
      c, "PUT", kp, wp, kp / wp, kp * b / 1e6, wp * b / 1e6, kp / wp, kcpu, wcpu, kcpu / wcpu, (rss - base - b / 1024) / workers
    printf "%-10s %-5s | %12.0f %12.0f %12.2f | %12.1f %12.1f %12.2f |\n",
      c, "GET", kg, wg, kg / wg, kg * b / 1e6, wg * b / 1e6, kg / wg
  }'
done
echo "machine: $(nproc) cores; $secs s per phase"
