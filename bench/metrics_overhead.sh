#!/usr/bin/env bash
# What the metrics cost fetches: throughput with the admin listener off, then with it on and
# scraped every second, in one run, and their ratio.
#   DURATION (s, default 10), CONNECTIONS (default 50), THREADS (wrk threads, default 1)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_build
start_redis
for i in $(seq 100); do rcli rpush proxy:socks5:pk_0 "10.0.$((i / 250)).$((i % 250)):1080" >/dev/null; done
hash="$(make_hash bench benchpass 10)"
header="$(basic_header bench benchpass)"
url_path="/crawl/proxy/socks5/fetch"
rps_of() { grep -o '[0-9.]* req/s' <<<"$1" | cut -d' ' -f1; }

start_service "$root/build-bench/proxydealer" bench "$hash"
curl -s -o /dev/null -H "$header" "http://127.0.0.1:$http_port$url_path"  # fills the cache
off="$(run_wrk "fetch, admin listener off" "http://127.0.0.1:$http_port$url_path" "$header")"
echo "$off"
stop_last

admin_port="$(free_port)"
start_service "$root/build-bench/proxydealer" bench "$hash" "admin: {host: 127.0.0.1, port: \"$admin_port\"}"
curl -s -o /dev/null -H "$header" "http://127.0.0.1:$http_port$url_path"
(while true; do curl -s -o /dev/null "http://127.0.0.1:$admin_port/metrics"; sleep 1; done) &
pids+=($!)
on="$(run_wrk "fetch, admin on, scraped every 1 s" "http://127.0.0.1:$http_port$url_path" "$header")"
echo "$on"
scraped="$(curl -s "http://127.0.0.1:$admin_port/metrics" | awk '/^proxydealer_fetch_total/ {s += $2} END {print s + 0}')"
echo "fetches counted by /metrics: $scraped"
awk -v on="$(rps_of "$on")" -v off="$(rps_of "$off")" 'BEGIN {printf "ratio on/off: %.3f\n", on / off}'
