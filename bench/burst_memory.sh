#!/usr/bin/env bash
# Memory given back after bursts of many connections, and fetch throughput, per allocator: the
# service as shipped (jemalloc), the same with glibc's malloc (proxydealer-glibc), and that one
# with mimalloc preloaded.
#   BURSTS (default 3), BURST_CONNECTIONS (default 5000), IDLE (s after a burst, default 3),
#   ALLOCATORS (default "jemalloc glibc mimalloc"), BUILD_DIR (an existing build with
#   -DPROXYDEALER_BENCH=ON to measure instead of building build-bench/), and the wrk knobs
#   DURATION, CONNECTIONS, THREADS.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
BURSTS="${BURSTS:-3}"
BURST_CONNECTIONS="${BURST_CONNECTIONS:-5000}"
IDLE="${IDLE:-3}"
ALLOCATORS="${ALLOCATORS:-jemalloc glibc mimalloc}"
# The client and the service each hold one descriptor per connection.
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -le $((BURST_CONNECTIONS + 100)) ]; then
  echo "burst_memory: ulimit -n $(ulimit -n) is too low for $BURST_CONNECTIONS connections" >&2
  exit 1
fi

if [ -z "${BUILD_DIR:-}" ]; then
  bench_build
  BUILD_DIR="$root/build-bench"
fi
start_redis
for i in $(seq 100); do rcli rpush proxy:socks5:pk_0 "10.0.$((i / 250)).$((i % 250)):1080" >/dev/null; done
hash="$(make_hash bench benchpass 10)"
header="$(basic_header bench benchpass)"
auth="$(printf 'bench:benchpass' | base64 -w0)"
path="/crawl/proxy/socks5/fetch"

# binaryFor ALLOCATOR -> "BINARY PRELOAD"
binaryFor() {
  case "$1" in
    jemalloc) echo "$BUILD_DIR/proxydealer" ;;
    glibc) echo "$BUILD_DIR/proxydealer-glibc" ;;
    mimalloc) echo "$BUILD_DIR/proxydealer-glibc $(ls /usr/lib/*/libmimalloc.so.2 2>/dev/null | head -n1)" ;;
    *) echo "burst_memory: unknown allocator '$1'" >&2; exit 2 ;;
  esac
}
kb() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }
mb() { awk -v v="$1" 'BEGIN {printf "%.1f", v / 1024}'; }

cpuTicks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system

printf '%-9s %9s %9s   %-24s %10s %10s\n' allocator "start MB" "peak MB" "MB after each burst" "fetch/s" "CPU us/req"
for alloc in $ALLOCATORS; do
  read -r bin lib <<<"$(binaryFor "$alloc")"
  if [ "$alloc" = mimalloc ] && [ -z "$lib" ]; then
    echo "$alloc: not installed, skipped" >&2
    continue
  fi
  LD_PRELOAD="${lib:-}" start_service "$bin" bench "$hash"
  pid="${pids[-1]}"
  curl -s -o /dev/null -H "$header" "http://127.0.0.1:$http_port$path"  # fills the credential cache
  start="$(kb "$pid" VmRSS)"
  after=()
  for _ in $(seq "$BURSTS"); do
    ok="$(python3 "$root/bench/burst_client.py" "$http_port" "$BURST_CONNECTIONS" "$path" "$auth")"
    [ "$ok" -eq "$BURST_CONNECTIONS" ] || echo "$alloc: only $ok of $BURST_CONNECTIONS answers were 200" >&2
    sleep "$IDLE"
    after+=("$(mb "$(kb "$pid" VmRSS)")")
  done
  peak="$(kb "$pid" VmHWM)"
  # CPU time per request is steadier than requests per second on a machine shared with others.
  ticks="$(cpuTicks "$pid")"
  rps="$(run_wrk "$alloc" "http://127.0.0.1:$http_port$path" "$header" | awk '{print $2}')"
  ticks=$(($(cpuTicks "$pid") - ticks))
  cpu="$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v r="$rps" -v d="$DURATION" 'BEGIN {printf "%.1f", t / hz * 1e6 / (r * d)}')"
  printf '%-9s %9s %9s   %-24s %10s %10s\n' "$alloc" "$(mb "$start")" "$(mb "$peak")" "${after[*]}" "$rps" "$cpu"
  stop_last
done
