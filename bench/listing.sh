#!/usr/bin/env bash
# query and getips over N items in each item hash, for N in ITEMS (default "1000 10000 100000").
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_build
start_redis
hash="$(make_hash bench benchpass 10)"
header="$(basic_header bench benchpass)"
start_service "$root/build-bench/proxydealer" bench "$hash"
for n in ${ITEMS:-1000 10000 100000}; do
  fill_items socks5 "$n"
  fill_items http "$n"
  curl -s -o /dev/null -H "$header" "http://127.0.0.1:$http_port/crawl/proxy/getips"
  run_wrk "query, $n items per hash" "http://127.0.0.1:$http_port/crawl/proxy/query" "$header"
  run_wrk "getips, $n items per hash" "http://127.0.0.1:$http_port/crawl/proxy/getips" "$header"
done
