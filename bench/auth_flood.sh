#!/usr/bin/env bash
# Cached callers' latency while another client floods wrong passwords against a cost-10 hash.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_build
start_redis
for i in $(seq 100); do rcli rpush proxy:socks5:pk_0 "10.0.0.$i:1080" >/dev/null; done
hash="$(make_hash bench benchpass 10)"
good="$(basic_header bench benchpass)"
bad="$(basic_header bench wrongpass)"
start_service "$root/build-bench/proxydealer" bench "$hash"
url="http://127.0.0.1:$http_port/crawl/proxy/socks5/fetch"
curl -s -o /dev/null -H "$good" "$url"

run_wrk "cached callers, quiet" "$url" "$good"
wrk -t1 -c16 -d"$((DURATION + 4))s" -H "$bad" "$url" >"$bench_dir/flood.txt" &
flood=$!
sleep 2
run_wrk "cached callers, under flood" "$url" "$good"
wait "$flood"
awk '/^Requests\/sec/ {printf "%-34s %12s req/s (all 401)\n", "wrong-password flood", $2}' "$bench_dir/flood.txt"
