# shellcheck shell=bash
# The zero-cost store of the benchmarks, sourced by bench/*.sh: Debian's nginx on loopback, PUT
# answered 200 with the body discarded, GET served from one static file ($work/www/object),
# DELETE 204, and a listing of versions that says the bucket is empty; plain HTTP on PORT and the
# same behind TLS on PORT + 1, with a certificate made at start (trusted through $work/cert.pem).
#   start_sink WORK PORT CPUS WORKERS   starts it in WORK (a fresh directory), pinned to CPUS;
#                                       sets nginx_pid
#   sink_cpu                            CPU seconds its processes have used so far
#   stop_sink                           stops it (for an EXIT trap)
nginx_pid=""

start_sink() {
  local work=$1 port=$2 cpus=$3 workers=$4
  local tls_port=$((port + 1))
  mkdir -p "$work/www" "$work/logs"
  chmod 755 "$work" "$work/www"  # nginx's workers run as another user
  [ -e "$work/www/object" ] || : > "$work/www/object"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext "subjectAltName=IP:127.0.0.1" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
  # The sink's request routing, with nginx's own $variables.
  # shellcheck disable=SC2016
  local location='location / {
      if ($request_method = PUT) { return 200; }
      if ($request_method = DELETE) { return 204; }
      if ($args ~ "versions") {
        return 200 '"'"'<?xml version="1.0" encoding="UTF-8"?><ListVersionsResult><IsTruncated>false</IsTruncated></ListVersionsResult>'"'"';
      }
      rewrite ^ /object break;
    }'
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
    $location
  }
  server {
    listen 127.0.0.1:$tls_port ssl backlog=8192 reuseport;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_session_tickets off;
    root $work/www;
    $location
  }
}
CONF
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  taskset -c "$cpus" nginx -c "$work/nginx.conf" -p "$work" &
  nginx_pid=$!
  local _
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
    sleep 0.1
  done
  echo "bench: the sink did not start on port $port; see $work/logs/error.log" >&2
  return 1
}

sink_cpu() {
  local tick total=0 pid
  tick=$(getconf CLK_TCK)
  for pid in $(pgrep -P "$nginx_pid") "$nginx_pid"; do
    [ -r "/proc/$pid/stat" ] || continue
    total=$(( total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat") ))
  done
  awk -v t="$total" -v k="$tick" 'BEGIN { printf "%.3f", t / k }'
}

stop_sink() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; fi
  nginx_pid=""
}
