#!/usr/bin/env bash
# Counts the instructions each client runs in user space per request, under valgrind's callgrind,
# against the zero-cost sink of bench/sink.sh: korvane-bench's whole run (bucket preparation, PUT,
# GET and the DELETE of every upload) over all its requests, and wrk's PUT and GET runs over
# theirs. Counts do not move with the load of a shared machine as times do, so a change of the
# request path shows in them at once. Valgrind runs a program's threads one at a time and emulates
# the processor, so the rates are low and mean nothing here, and it offers no SHA extensions: the
# SHA-1 of signing counts several times what it runs in. Each count is the median of REPS runs.
#   bench/instructions.sh [WORKERS [SECONDS [REPS]]]   defaults 16 workers, 3 s per phase, 3 runs
#   KB_BENCH_BINARY                                   the binary under test
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
workers=${1:-16}
secs=${2:-3}
reps=${3:-3}
port=${KB_BENCH_PORT:-18400}
for n in "$workers" "$secs" "$reps"; do
  [[ "$n" =~ ^[1-9][0-9]{0,4}$ ]] || { echo "instructions.sh: not a count: \"$n\"" >&2; exit 2; }
done

"$root/scripts/install-deps.sh" --bench
cmake -S "$root" -B "$root/build/bench" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKB_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build/bench" -j "$(nproc)" --target korvane-bench >/dev/null
bin=${KB_BENCH_BINARY:-"$root/build/bench/korvane-bench"}

# shellcheck source=bench/sink.sh
. "$root/bench/sink.sh"
work=$(mktemp -d /tmp/kb-instructions.XXXXXX)
trap 'stop_sink; rm -rf "$work"' EXIT
mkdir -p "$work/www"
head -c 4096 /dev/urandom > "$work/www/object"
start_sink "$work" "$port" "0-$(( $(nproc) - 1 ))" 2
url="http://127.0.0.1:$port"
cat > "$work/put.lua" <<LUA
wrk.method = "PUT"
local f = io.open("$work/www/object", "rb"); wrk.body = f:read("*a"); f:close()
LUA

# "Collected : N" of callgrind's summary: the instructions of the whole process.
collected() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >"$work/out" |
    awk '/Collected :/ { print $NF }'
}
count_of() {  # korvane-bench's object count of one phase
  awk -v phase="$1" '$0 ~ phase " time" {
    gsub(",", ""); for (i = 1; i <= NF; i++) if ($i == "objects") print $(i + 2) }' "$work/out"
}
median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

threads=$(( workers < 4 ? workers : 4 ))
: > "$work/kb"; : > "$work/wrk"
for _ in $(seq "$reps"); do
  ir=$(cd "$work" && collected "$bin" -a BENCH -s BENCHSECRET -u "$url" -b bench -d "$secs" \
    -t "$workers" -z 4K)
  put=$(count_of PUT); get=$(count_of GET)
  echo $(( ir / (2 * put + get) )) >> "$work/kb"
  ir_put=$(collected wrk -t "$threads" -c "$workers" -d "${secs}s" -s "$work/put.lua" "$url/bench/Object-1")
  n_put=$(awk '/requests in/ { print $1 }' "$work/out")
  ir_get=$(collected wrk -t "$threads" -c "$workers" -d "${secs}s" "$url/bench/Object-1")
  n_get=$(awk '/requests in/ { print $1 }' "$work/out")
  echo $(( (ir_put + ir_get) / (n_put + n_get) )) >> "$work/wrk"
done
kb=$(median < "$work/kb"); wrk=$(median < "$work/wrk")
echo "4 KiB objects, $workers workers, $reps runs of $secs s per phase under callgrind:"
echo "  korvane-bench: $kb instructions per request [$(sort -n "$work/kb" | paste -sd' ')]"
echo "  wrk:           $wrk instructions per request [$(sort -n "$work/wrk" | paste -sd' ')]"
awk -v k="$kb" -v w="$wrk" 'BEGIN { printf "  ratio:         %.2f\n", k / w }'
