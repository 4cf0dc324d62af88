#!/usr/bin/env bash
# A throw-away S3 store on loopback: a single-node Ceph cluster (one mon, one memstore OSD, no mgr,
# no cephx) with a RADOS Gateway in front of it, everything bound to 127.0.0.1.
#
#   scripts/local-rgw.sh start DIR PORT ACCESS SECRET
#       Installs the Debian packages it needs when they are missing, builds a fresh cluster under
#       DIR (created when absent) and starts it: S3 on PORT, the mon on PORT+1, the OSD in
#       PORT+2..PORT+9. Creates an S3 user with the keys ACCESS and SECRET, waits until a signed
#       request with them succeeds and prints one "ready" line. On failure it names the step,
#       shows the end of the relevant log, stops what it started, keeps DIR and exits 1.
#   scripts/local-rgw.sh stop DIR
#       Stops the daemons recorded in DIR/pids (TERM, KILL after 5 s) and removes what start
#       created in DIR. Succeeds quietly when nothing runs there.
#   scripts/local-rgw.sh restart-rgw DIR
#       Stops only the RADOS Gateway of the running cluster in DIR (TERM, KILL after 5 s) and
#       starts it again on the same port, the mon and the OSD left running; prints one "ready"
#       line once it answers again (for tests of a store that goes away mid-run).
#
# Environment: KB_RGW_STORE_GB (memstore size, default 4; data lives in RAM, and a full store makes
# writes hang without an error), KB_RGW_KEEP_LOGS=1 (stop keeps DIR/log), KB_RGW_ALSO_ON=ADDRESS
# (S3 also on ADDRESS:PORT, for clients in other network namespaces of this machine).
set -euo pipefail

readonly kPackages=(ceph-mon ceph-osd radosgw uuid-runtime curl openssl)
readonly kMarker=.local-rgw
# Everything start creates inside DIR; stop removes exactly these.
readonly kCreated=(ceph.conf monmap mon osd run crash rgw pids log "$kMarker")
readonly kWaitSecs=60
readonly kStopGraceSecs=5

me=local-rgw
say() { printf '%s: %s\n' "$me" "$*" >&2; }
usage() {
  say "usage: $0 start DIR PORT ACCESS SECRET | $0 stop DIR | $0 restart-rgw DIR"
  exit 2
}

# True while PID has a thread that is not a zombie. Daemons are reparented to PID 1, which may reap
# them late, and kill -0 succeeds on a zombie; so the thread states decide.
alive() {
  local pid=$1 stat state f
  for f in /proc/"$pid"/task/*/stat; do
    [ -r "$f" ] || continue
    read -r stat <"$f" 2>/dev/null || continue
    state=${stat##*) }
    state=${state%% *}
    case "$state" in
      Z | X | x) ;;
      *) return 0 ;;
    esac
  done
  return 1
}

# Prints the recorded PID of daemon NAME in DIR when that process is still ours: alive and started
# with this DIR's ceph.conf, so a recycled PID is never signalled.
ourPid() {
  local dir=$1 name=$2 pid cmdline
  [ -r "$dir/pids/$name.pid" ] || return 1
  pid=$(<"$dir/pids/$name.pid")
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  alive "$pid" || return 1
  cmdline=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || return 1
  [[ "$cmdline" == *" $dir/ceph.conf "* ]] || return 1
  printf '%s\n' "$pid"
}

# Waits up to SECS for PID to be gone; false if it is still there.
waitGone() {
  local pid=$1 secs=$2 i
  for ((i = 0; i < secs * 20; i++)); do
    alive "$pid" || return 0
    sleep 0.05
  done
  ! alive "$pid"
}

stopDaemon() {
  local dir=$1 name=$2 pid
  pid=$(ourPid "$dir" "$name") || {
    rm -f "$dir/pids/$name.pid"
    return 0
  }
  kill -TERM "$pid" 2>/dev/null || true
  if ! waitGone "$pid" "$kStopGraceSecs"; then
    say "$name (pid $pid) ignored SIGTERM for ${kStopGraceSecs} s; killing it"
    kill -KILL "$pid" 2>/dev/null || true
    if ! waitGone "$pid" "$kStopGraceSecs"; then
      say "$name (pid $pid) is still there after SIGKILL"
      return 1
    fi
  fi
  rm -f "$dir/pids/$name.pid"
}

# The gateway goes first so that no request reaches a cluster that is going away, the mon last so
# that the OSD can still report to it.
stopAll() {
  local dir=$1 rc=0 name
  for name in rgw osd mon; do
    stopDaemon "$dir" "$name" || rc=1
  done
  return "$rc"
}

runningIn() {
  local dir=$1 name
  for name in rgw osd mon; do
    ourPid "$dir" "$name" >/dev/null && return 0
  done
  return 1
}

cmdStop() {
  [ $# -eq 1 ] || usage
  local dir
  [ -d "$1" ] || return 0
  dir=$(cd "$1" && pwd -P)
  [ -e "$dir/$kMarker" ] || return 0
  stopAll "$dir" || {
    say "could not stop every daemon in $dir; leaving its files in place"
    return 1
  }
  local created_dir item
  created_dir=$(<"$dir/$kMarker")
  for item in "${kCreated[@]}"; do
    if [ "${KB_RGW_KEEP_LOGS:-0}" = 1 ] && { [ "$item" = log ] || [ "$item" = "$kMarker" ]; }; then
      continue
    fi
    rm -rf "${dir:?}/$item"
  done
  if [ "$created_dir" = created ] && [ ! -e "$dir/$kMarker" ]; then
    rmdir "$dir" 2>/dev/null || true
  fi
}

installPackages() {
  local missing=() p
  for p in "${kPackages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    say "packages missing (${missing[*]}) and not root: install them or run as root"
    return 1
  fi
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  local apt=(apt-get -o DPkg::Lock::Timeout=900 -q)
  # A fresh machine may have no package lists yet: update once and try again.
  "${apt[@]}" install -y --no-install-recommends "${missing[@]}" >&2 ||
    { "${apt[@]}" update >&2 && "${apt[@]}" install -y --no-install-recommends "${missing[@]}" >&2; }
}

# True when something accepts connections on 127.0.0.1:PORT.
portTaken() {
  timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null
}

writeConfig() {
  local fsid=$1 store_bytes extra_endpoint=""
  store_bytes=$((store_gb * 1024 * 1024 * 1024))
  if [ -n "${KB_RGW_ALSO_ON:-}" ]; then
    [[ "$KB_RGW_ALSO_ON" =~ ^[0-9.]+$ ]] || fail "KB_RGW_ALSO_ON must be an IPv4 address, not '$KB_RGW_ALSO_ON'"
    extra_endpoint=" endpoint=$KB_RGW_ALSO_ON:$port"
  fi
  # Unix socket paths are limited to 107 bytes; without a socket the daemons still run.
  local asok="$dir/run/\$name.asok"
  if [ $((${#dir} + 24)) -gt 107 ]; then
    asok=
  fi
  cat >"$dir/ceph.conf" <<EOF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$mon_port
mon initial members = a
public addr = 127.0.0.1
cluster addr = 127.0.0.1
ms bind msgr1 = false
ms bind ipv6 = false
ms bind port min = $((port + 2))
ms bind port max = $((port + 9))
auth cluster required = none
auth service required = none
auth client required = none
keyring = $dir/keyring
ms crc data = false
ms crc header = false
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
mon allow pool size one = true
mon max pg per osd = 1000
osd crush chooseleaf type = 0
mon data avail crit = 0
mon data avail warn = 0
# Each osdmap change waits for the propose interval; the default 1 s makes a start take 13 s.
paxos propose interval = 0.05
paxos min wait = 0.01
log file = $dir/log/\$name.log
mon cluster log file = $dir/log/cluster.log
run dir = $dir/run
crash dir = $dir/crash
mon data = $dir/mon/\$cluster-\$id
osd data = $dir/osd/\$cluster-\$id
osd objectstore = memstore
memstore device bytes = $store_bytes

[mon]
admin socket = $asok

[osd]
admin socket = $asok

[client]
# radosgw as a daemon defaults to the "secure" mode, which cannot work without cephx: it would wait
# for the mon forever.
ms mon client mode = crc
rgw data = $dir/rgw
# Without tcp_nodelay small GETs stall 40 ms on Nagle against delayed ACKs.
rgw frontends = beast endpoint=127.0.0.1:$port${extra_endpoint} tcp_nodelay=1
# The tails of deleted large objects would otherwise stay in the memstore for two hours.
rgw gc obj min wait = 60
rgw gc processor period = 60

[client.rgw.a]
admin socket = $asok
EOF
}

# Runs a short cluster command with a bound on its time, its output in DIR/log/STEP.out.
cephCmd() {
  local out=$1
  shift
  timeout 30 "$@" >>"$dir/log/$out.out" 2>&1
}

# Starts a daemon in its own session (so a terminal's Ctrl-C does not reach it) and records its
# PID. setsid execs in place because a background job is no group leader, so $! is the daemon.
spawn() {
  local name=$1
  shift
  setsid "$@" </dev/null >>"$dir/log/$name.stderr" 2>&1 &
  echo $! >"$dir/pids/$name.pid"
  started+=("$name")
}

# The cluster's directory (absolute), the step being run, and the logs to show if it fails.
dir=
step=
step_logs=()
started=()
beginStep() {
  step=$1
  shift
  step_logs=("$@")
}

fail() {
  trap - EXIT INT TERM
  say "FAILED at step '$step'${1:+: $1}"
  local f shown=0
  for f in "${step_logs[@]}"; do
    # A daemon's stderr repeats its log; it only helps when the log never got written.
    if [[ "$f" == *.stderr ]] && [ "$shown" -gt 0 ]; then
      continue
    fi
    if [ -s "$f" ]; then
      shown=$((shown + 1))
      printf '%s: ---- last 40 lines of %s\n' "$me" "$f" >&2
      tail -n 40 "$f" >&2
    fi
  done
  if [ ${#started[@]} -gt 0 ]; then
    stopAll "$dir" || true
  fi
  if [ -n "$dir" ]; then
    say "kept $dir for inspection; '$0 stop $dir' removes it"
  fi
  exit 1
}

# Polls CHECK (a command) every 0.1 s for at most kWaitSecs; gives up early when daemon NAME died.
waitFor() {
  local name=$1 what=$2 i
  shift 2
  for ((i = 0; i < kWaitSecs * 10; i++)); do
    if "$@"; then
      return 0
    fi
    ourPid "$dir" "$name" >/dev/null || fail "$name exited while waiting for $what"
    sleep 0.1
  done
  fail "no $what after ${kWaitSecs} s"
}

monUp() { timeout 10 ceph -c "$dir/ceph.conf" --connect-timeout 5 mon stat >/dev/null 2>&1; }
osdUp() {
  timeout 10 ceph -c "$dir/ceph.conf" --connect-timeout 5 osd dump -f json 2>/dev/null |
    grep -q '"up":1'
}
httpStatus() {
  curl -s -o /dev/null -w '%{http_code}' --noproxy '*' --max-time 5 "$@" \
    "http://127.0.0.1:$port/" || true
}
rgwAnswers() { [ "$(httpStatus)" != 000 ]; }
# A SigV2 header-signed GET / with the new keys: an empty Date line, the time in X-Amz-Date.
rgwSignedOk() {
  local date sig
  date=$(LC_ALL=C date -u '+%a, %d %b %Y %H:%M:%S GMT')
  sig=$(printf 'GET\n\n\n\nx-amz-date:%s\n/' "$date" |
    openssl dgst -sha1 -hmac "$secret" -binary | base64)
  [ "$(httpStatus -H "X-Amz-Date: $date" -H "Authorization: AWS $access:$sig")" = 200 ]
}

# The path goes into ceph.conf, where blanks, "$", "#" and ";" would mean something else.
checkDirName() {
  if ! [[ "$1" =~ ^[A-Za-z0-9._/+@-]+$ ]]; then
    say "DIR may hold only letters, digits and . _ / + @ - (it goes into ceph.conf): '$1'"
    exit 2
  fi
}

cmdStart() {
  [ $# -eq 4 ] || usage
  local arg_dir=$1
  port=$2
  access=$3
  secret=$4
  store_gb=${KB_RGW_STORE_GB:-4}
  if ! [[ "$port" =~ ^[0-9]+$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65526 ]; then
    say "PORT must be a number from 1 to 65526 (the store uses PORT..PORT+9), not '$port'"
    exit 2
  fi
  if ! [[ "$store_gb" =~ ^[1-9][0-9]*$ ]]; then
    say "KB_RGW_STORE_GB must be a whole number of GiB, not '$store_gb'"
    exit 2
  fi
  if [ -z "$access" ] || [ -z "$secret" ]; then
    say "ACCESS and SECRET must not be empty"
    exit 2
  fi
  local t0=$SECONDS

  step="install packages"
  installPackages || fail

  local created_dir=existed
  if [[ "$arg_dir" == /* ]]; then checkDirName "$arg_dir"; else checkDirName "$PWD/$arg_dir"; fi
  if [ ! -e "$arg_dir" ]; then
    mkdir -p "$arg_dir" || { say "cannot create $arg_dir"; exit 1; }
    created_dir=created
  fi
  dir=$(cd "$arg_dir" && pwd -P)
  checkDirName "$dir"
  if [ -e "$dir/$kMarker" ]; then
    if runningIn "$dir"; then
      say "$dir already holds a running cluster; stop it first with '$0 stop $dir'"
      exit 1
    fi
    # Leftovers of an earlier cluster here (a failed start, kept logs): start afresh.
    created_dir=$(<"$dir/$kMarker")
    local item
    for item in "${kCreated[@]}"; do
      [ "$item" = "$kMarker" ] || rm -rf "${dir:?}/$item"
    done
  elif [ -n "$(ls -A "$dir")" ]; then
    say "$dir is not empty and holds no cluster of this script; give an empty or new DIR"
    exit 1
  fi
  printf '%s\n' "$created_dir" >"$dir/$kMarker"
  mkdir -p "$dir"/{mon,osd/ceph-0,run,crash,rgw,pids,log}
  trap 'step_logs=(); fail "interrupted"' INT TERM
  trap 'fail "unexpected error (exit $?)"' EXIT

  mon_port=$((port + 1))
  beginStep "check ports"
  local p
  for p in "$port" "$mon_port"; do
    if portTaken "$p"; then
      fail "port $p on 127.0.0.1 is already in use"
    fi
  done

  local conf="$dir/ceph.conf" fsid osd_uuid
  beginStep "configure"
  fsid=$(uuidgen) || fail
  writeConfig "$fsid"

  beginStep "create mon" "$dir/log/mon.out" "$dir/log/mon.a.log"
  cephCmd mon monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" \
    "$dir/monmap" || fail
  cephCmd mon ceph-mon -c "$conf" --mkfs -i a --monmap "$dir/monmap" || fail

  beginStep "start mon" "$dir/log/mon.a.log" "$dir/log/mon.stderr"
  spawn mon ceph-mon -c "$conf" -i a -f
  waitFor mon "answer from the mon" monUp

  beginStep "create osd" "$dir/log/osd.out" "$dir/log/osd.0.log"
  osd_uuid=$(uuidgen) || fail
  cephCmd osd ceph -c "$conf" --connect-timeout 10 osd new "$osd_uuid" || fail
  cephCmd osd ceph-osd -c "$conf" -i 0 --mkfs --osd-uuid "$osd_uuid" || fail

  beginStep "start osd" "$dir/log/osd.0.log" "$dir/log/osd.stderr"
  spawn osd ceph-osd -c "$conf" -i 0 -f
  waitFor osd "osd up in the osdmap" osdUp

  # This also creates the gateway's first pools, so it waits for their placement groups.
  beginStep "create S3 user" "$dir/log/user.out" "$dir/log/client.admin.log"
  timeout "$kWaitSecs" radosgw-admin -c "$conf" user create --uid=bench --display-name=bench \
    --access-key="$access" --secret-key="$secret" >>"$dir/log/user.out" 2>&1 || fail

  beginStep "start rgw" "$dir/log/client.rgw.a.log" "$dir/log/rgw.stderr"
  spawn rgw radosgw -c "$conf" -n client.rgw.a -f
  waitFor rgw "answer on http://127.0.0.1:$port/" rgwAnswers
  beginStep "signed request" "$dir/log/client.rgw.a.log"
  waitFor rgw "200 to a signed GET / with the given keys" rgwSignedOk

  trap - EXIT INT TERM
  printf "%s: ready at http://127.0.0.1:%s (%s) after %d s\n" "$me" "$port" "$dir" $((SECONDS - t0))
}

cmdRestartRgw() {
  [ $# -eq 1 ] || usage
  [ -d "$1" ] || { say "$1 holds no cluster of this script"; exit 1; }
  dir=$(cd "$1" && pwd -P)
  if [ ! -e "$dir/$kMarker" ] || ! ourPid "$dir" mon >/dev/null || ! ourPid "$dir" osd >/dev/null; then
    say "$dir holds no running cluster of this script; start one first"
    exit 1
  fi
  port=$(sed -n 's/^rgw frontends = beast endpoint=127\.0\.0\.1:\([0-9]*\).*/\1/p' "$dir/ceph.conf")
  [[ "$port" =~ ^[0-9]+$ ]] || { say "no gateway port in $dir/ceph.conf"; exit 1; }
  local t0=$SECONDS
  beginStep "stop rgw"
  stopDaemon "$dir" rgw || fail
  beginStep "start rgw" "$dir/log/client.rgw.a.log" "$dir/log/rgw.stderr"
  spawn rgw radosgw -c "$dir/ceph.conf" -n client.rgw.a -f
  waitFor rgw "answer on http://127.0.0.1:$port/" rgwAnswers
  printf "%s: ready again at http://127.0.0.1:%s (%s) after %d s\n" "$me" "$port" "$dir" \
    $((SECONDS - t0))
}

case "${1:-}" in
  restart-rgw)
    shift
    cmdRestartRgw "$@"
    ;;
  start)
    shift
    cmdStart "$@"
    ;;
  stop)
    shift
    cmdStop "$@"
    ;;
  *) usage ;;
esac
