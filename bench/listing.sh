#!/usr/bin/env bash
# query and getips over N items in each item hash, for N in ITEMS (default "1000 10000 100000").
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_build
start_redis
hash="$(make_hash bench benchpass 10)"
header="$(basic_header bench benchpass)"
start_service "$root/build-bench/proxydealer" bench "$hash"
now=$(date +%s)
for n in ${ITEMS:-1000 10000 100000}; do
  rcli del proxy:socks5:items proxy:http:items >/dev/null
  for scheme in socks5 http; do
    # One HSET per 1,000 items, piped through redis-cli.
    for ((start = 0; start < n; start += 1000)); do
      printf 'HSET proxy:%s:items' "$scheme"
      for ((i = start; i < start + 1000 && i < n; i++)); do
        host="h$i.$scheme.example"
        printf " %s '{\"proxies\":{\"http\":\"%s://%s:1\",\"https\":\"%s://%s:1\"},\"expire\":%d,\"pk\":%d}'" \
          "$host" "$scheme" "$host" "$scheme" "$host" $((now + i)) $((i % 7))
      done
      printf '\n'
    done | rcli >/dev/null
  done
  curl -s -o /dev/null -H "$header" "http://127.0.0.1:$http_port/crawl/proxy/getips"
  run_wrk "query, $n items per hash" "http://127.0.0.1:$http_port/crawl/proxy/query" "$header"
  run_wrk "getips, $n items per hash" "http://127.0.0.1:$http_port/crawl/proxy/getips" "$header"
done
