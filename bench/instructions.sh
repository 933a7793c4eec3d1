#!/usr/bin/env bash
# Instructions per request of one or more builds, counted by callgrind: unlike a rate, the count
# does not move with what else the machine is doing. Each build serves REQUESTS keep-alive
# requests of fetch (a list of 100) and of query (2 schemes x 1,000 items) from ab, counted from
# the first request to the last, after a warm-up that fills the credential cache.
#   bench/instructions.sh BINARY...
#   REQUESTS (default 5000)
# Needs valgrind (on the machine) and ab (apache2-utils, installed by the install script).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
[ $# -ge 1 ] || { echo "usage: bench/instructions.sh BINARY..." >&2; exit 2; }
REQUESTS="${REQUESTS:-5000}"
start_redis
fill_list proxy:socks5:pk_0 100
fill_items socks5 1000
fill_items http 1000
hash="$(make_hash bench benchpass 4)"
header="$(basic_header bench benchpass)"

# count BINARY PATH: instructions per request of PATH
count() {
  local bin out wd
  bin="$(realpath "$1")"
  http_port="$(free_port)"
  wd="$bench_dir/cg-$http_port"
  mkdir -p "$wd/conf"
  cat >"$wd/conf/config.yaml" <<YAML
redis: {host: 127.0.0.1, port: $redis_port}
server: {host: 127.0.0.1, port: "$http_port"}
auth:
  users:
    bench: "$hash"
YAML
  (cd "$wd" && PROXYDEALER_MODE=release exec valgrind --tool=callgrind --instr-atstart=no \
    --callgrind-out-file="$wd/callgrind.out" "$bin" >/dev/null 2>"$wd/stderr.log") &
  pids+=($!)
  for _ in $(seq 600); do port_in_use "$http_port" && break; sleep 0.1; done
  curl -sf -o /dev/null -H "$header" "http://127.0.0.1:$http_port$2"
  callgrind_control -i on "${pids[-1]}" >/dev/null
  ab -q -k -n "$REQUESTS" -c 4 -H "$header" "http://127.0.0.1:$http_port$2" >"$wd/ab.txt"
  callgrind_control -i off "${pids[-1]}" >/dev/null
  stop_last
  out="$(awk '/^totals:/ {print $2; exit}' "$wd/callgrind.out")"
  grep -q "Complete requests: *$REQUESTS" "$wd/ab.txt" || { echo "instructions: ab did not complete" >&2; exit 1; }
  echo $((out / REQUESTS))
}

printf '%-50s %14s %14s\n' build "fetch instr/req" "query instr/req"
for bin in "$@"; do
  printf '%-50s %14s %14s\n' "$bin" "$(count "$bin" /crawl/proxy/socks5/fetch)" "$(count "$bin" /crawl/proxy/query)"
done
