#!/usr/bin/env bash
# Fetch throughput: with cached credentials, and the same without the auth stage.
#   DURATION (s, default 10), CONNECTIONS (default 50), THREADS (wrk threads, default 1)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_build
start_redis
for i in $(seq 100); do rcli rpush proxy:socks5:pk_0 "10.0.$((i / 250)).$((i % 250)):1080" >/dev/null; done
hash="$(make_hash bench benchpass 10)"
header="$(basic_header bench benchpass)"

start_service "$root/build-bench/proxydealer" bench "$hash"
curl -s -o /dev/null -H "$header" "http://127.0.0.1:$http_port/crawl/proxy/socks5/fetch"  # fills the cache
run_wrk "fetch, cached credentials" "http://127.0.0.1:$http_port/crawl/proxy/socks5/fetch" "$header"
stop_last
start_service "$root/build-bench/proxydealer-noauth" bench "$hash"
run_wrk "fetch, no auth stage" "http://127.0.0.1:$http_port/crawl/proxy/socks5/fetch"
