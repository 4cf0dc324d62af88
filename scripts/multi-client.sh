#!/usr/bin/env bash
# Measures one real S3 store from several client hosts at once, the way a cluster is sized when one
# client machine cannot saturate it: CLIENTS instances of korvane-bench, each on a host of its own
# with a bucket of its own and a results file, driven by GNU parallel over ssh; the results files
# are fetched back with --return and merged with korvane-bench-merge; every bucket is checked empty.
#
# The hosts are network namespaces of this machine on a private bridge, each running its own sshd
# with keys made for the run; the store (scripts/local-rgw.sh) runs in one more namespace, which
# also drives the run. Everything started is stopped again, also on failure. Where namespaces
# cannot be made (no privilege), the clients run as local parallel jobs instead, and it says so.
#   scripts/multi-client.sh [CLIENTS]    (default 4)
#   KB_MC_BUILD     build directory with korvane-bench and korvane-bench-merge (build/release)
#   KB_MC_DURATION  seconds per phase (2); KB_MC_THREADS workers per client (4); KB_MC_SIZE (4K)
#   KB_MC_PORT      the store's port (18700; it also takes the ten after it)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
clients=${1:-4}
build=${KB_MC_BUILD:-$root/build/release}
duration=${KB_MC_DURATION:-2}
threads=${KB_MC_THREADS:-4}
size=${KB_MC_SIZE:-4K}
port=${KB_MC_PORT:-18700}
access=MULTICLIENTKEY
secret=MULTICLIENTSECRET0123456789
me=multi-client

say() { printf '%s: %s\n' "$me" "$*"; }
fail() { printf '%s: %s\n' "$me" "$*" >&2; exit 1; }

[[ "$clients" =~ ^[1-9][0-9]?$ ]] || fail "CLIENTS must be a number from 1 to 99, not '$clients'"
bench="$build/korvane-bench"
merge="$build/korvane-bench-merge"
for b in "$bench" "$merge"; do
  [ -x "$b" ] || fail "$b is missing: build first (cmake --build $build)"
done
"$root/scripts/install-deps.sh" --store --multi

work=$(mktemp -d /tmp/kb-mc.XXXXXX)
chmod 755 "$work"
# Short names: interface names have at most 15 bytes.
tag=kbm$$
lan_ns=${tag}l
store_ns=${tag}s
subnet=10.213.87
store_ip=$subnet.1
namespaces=()
sshd_pids=()

cleanup() {
  local pid ns
  for pid in "${sshd_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -f "$work/store/ceph.conf" ] || [ -f "$work/store/pids" ]; then
    "$root/scripts/local-rgw.sh" stop "$work/store" >/dev/null 2>&1 || true
  fi
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

inNs() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# Puts namespace $1 on the bridge with address $2.
attach() {
  local ns=$1 address=$2
  ip link add "${ns}a" type veth peer name "${ns}b"
  ip link set "${ns}a" netns "$ns"
  ip link set "${ns}b" netns "$lan_ns"
  ip -n "$lan_ns" link set "${ns}b" master br0 up
  ip -n "$ns" addr add "$address/24" dev "${ns}a"
  ip -n "$ns" link set "${ns}a" up
  ip -n "$ns" link set lo up
}

isolated=true
if ! ip netns add "$lan_ns" 2>/dev/null; then
  isolated=false
  say "cannot make network namespaces here (needs root and CAP_SYS_ADMIN): running the $clients clients as local jobs with parallel -j $clients instead of hosts over ssh"
fi

if $isolated; then
  namespaces+=("$lan_ns")
  ip -n "$lan_ns" link add br0 type bridge
  ip -n "$lan_ns" link set br0 up
  ip netns add "$store_ns"
  namespaces+=("$store_ns")
  attach "$store_ns" "$store_ip"
  inNs "$store_ns" env KB_RGW_ALSO_ON="$store_ip" \
    "$root/scripts/local-rgw.sh" start "$work/store" "$port" "$access" "$secret"
  endpoint="http://$store_ip:$port"

  # One client key for the run; each host gets a host key of its own, known in advance.
  ssh-keygen -q -t ed25519 -N '' -C kb-mc -f "$work/id" >/dev/null
  cp "$work/id.pub" "$work/authorized_keys"
  mkdir -p /run/sshd
  : >"$work/known_hosts"
  : >"$work/hosts"
  for i in $(seq "$clients"); do
    ns=${tag}c$i
    ip_address=$subnet.$((10 + i))
    ip netns add "$ns"
    namespaces+=("$ns")
    attach "$ns" "$ip_address"
    ssh-keygen -q -t ed25519 -N '' -C "client-$i" -f "$work/host$i" >/dev/null
    cat >"$work/sshd$i.conf" <<CONF
ListenAddress $ip_address
Port 22
HostKey $work/host$i
AuthorizedKeysFile $work/authorized_keys
PidFile $work/sshd$i.pid
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
CONF
    inNs "$ns" /usr/sbin/sshd -f "$work/sshd$i.conf" -E "$work/sshd$i.log"
    for _ in $(seq 50); do [ -s "$work/sshd$i.pid" ] && break; sleep 0.1; done
    [ -s "$work/sshd$i.pid" ] || fail "sshd of client $i did not start: $(tail -3 "$work/sshd$i.log")"
    sshd_pids+=("$(cat "$work/sshd$i.pid")")
    echo "$ip_address $(cut -d' ' -f1-2 "$work/host$i.pub")" >>"$work/known_hosts"
    cat >>"$work/ssh_config" <<CONF
Host client-$i
  HostName $ip_address
  User $(id -un)
  IdentityFile $work/id
  IdentitiesOnly yes
  UserKnownHostsFile $work/known_hosts
  StrictHostKeyChecking yes
  BatchMode yes
  ConnectTimeout 10
CONF
    echo "1/client-$i" >>"$work/hosts"
  done
  say "$clients client hosts on $subnet.0/24, each with its own sshd; the store at $endpoint"
else
  "$root/scripts/local-rgw.sh" start "$work/store" "$port" "$access" "$secret"
  endpoint="http://127.0.0.1:$port"
fi

# One job per client: its own bucket, results file and label. Over ssh the clients work in a
# directory of their own, and --return brings both files back to the driver's directory.
mkdir -p "$work/results" "$work/remote"
job="KORVANE_BENCH_RESULTS=results-{}.jsonl KORVANE_BENCH_CLIENT=client-{}"
job+=" $bench -a $access -s $secret -u $endpoint -b bench-{} -d $duration -t $threads -z $size"
job+=" >out-{}.txt 2>&1"
mapfile -t indexes < <(seq "$clients")
status=0
if $isolated; then
  (cd "$work/results" &&
    inNs "$store_ns" parallel --will-cite --ssh "ssh -F $work/ssh_config" \
      --sshloginfile "$work/hosts" --workdir "$work/remote" \
      --return results-{}.jsonl --return out-{}.txt "$job" ::: "${indexes[@]}") || status=$?
else
  (cd "$work/results" && parallel --will-cite -j "$clients" "$job" ::: "${indexes[@]}") ||
    status=$?
fi
if [ "$status" -ne 0 ]; then
  for i in $(seq "$clients"); do
    echo "--- client $i:"; cat "$work/results/out-$i.txt" 2>/dev/null || echo "(no output)"
  done
  fail "${status} of the $clients clients failed"
fi

# Each client's own figures, then the merged ones.
put_sum=0
for i in $(seq "$clients"); do
  out="$work/results/out-$i.txt"
  [ -f "$out" ] || fail "client $i's output did not come back"
  objects=$(awk '/^Loop 1: PUT time/ { sub(",", "", $9); print $9 }' "$out")
  [ -n "$objects" ] || fail "client $i printed no PUT line: $(cat "$out")"
  put_sum=$((put_sum + objects))
  printf '%s: client %d: %s\n' "$me" "$i" "$(grep '^Loop 1: PUT' "$out")"
done
"$merge" "$work"/results/results-*.jsonl | tee "$work/merged.txt"
merged=$(awk '/^Loop 1: PUT time/ { sub(",", "", $9); print $9 }' "$work/merged.txt")
[ "$merged" = "$put_sum" ] ||
  fail "merged PUT objects ($merged) differ from the sum of the clients' own PUT lines ($put_sum)"

# Every bucket emptied by its run's delete phase.
for i in $(seq "$clients"); do
  if $isolated; then
    listing=$(inNs "$store_ns" radosgw-admin -c "$work/store/ceph.conf" bucket list --bucket="bench-$i" 2>&1)
  else
    listing=$(radosgw-admin -c "$work/store/ceph.conf" bucket list --bucket="bench-$i" 2>&1)
  fi
  [ "$(tr -d ' \n' <<<"$listing")" = "[]" ] || fail "bucket bench-$i is not empty: $listing"
done
say "merged $clients clients: $merged objects uploaded in loop 1, equal to the sum of their own lines; every bucket empty"
