#!/usr/bin/env bash
# fetch as the number of connections grows, with every list full, then with half of the
# connections fetching from an empty list while the other half fetch from a full one: what a dry
# list costs the callers of a full one.
#   COUNTS (connections, default "1 10 50 200 1000"), and DURATION, THREADS, WRK_TIMEOUT.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
COUNTS="${COUNTS:-1 10 50 200 1000}"
most=0
for n in $COUNTS; do [ "$n" -le "$most" ] || most="$n"; done
# wrk and the service each hold one descriptor per connection.
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -le $((most + 200)) ]; then
  echo "fetch_scaling: ulimit -n $(ulimit -n) is too low for $most connections" >&2
  exit 1
fi

bench_build proxydealer
start_redis
fill_list proxy:socks5:pk_0 100
rcli del proxy:http:pk_0 >/dev/null
hash="$(make_hash bench benchpass 10)"
header="$(basic_header bench benchpass)"
start_service "$root/build-bench/proxydealer" bench "$hash"
full="http://127.0.0.1:$http_port/crawl/proxy/socks5/fetch"
empty="http://127.0.0.1:$http_port/crawl/proxy/http/fetch"
curl -sf -o /dev/null -H "$header" "$full" || { echo "fetch_scaling: fetch failed" >&2; exit 1; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > 0 ? sprintf("%.2f", a / b) : "-") }'; }

echo
printf 'Every list full: fetch for %d s; latency in ms\n' "$DURATION"
printf '%11s %11s %9s %9s %9s\n' connections "req/s" p50 p99 errors
declare -A allFullRps allFullP99
for n in $COUNTS; do
  wrk_measure "$bench_dir/full-$n.txt" "$n" "$full" "$header"
  read -r rps p50 p99 non2xx errors <<<"$(wrk_figures "$bench_dir/full-$n.txt")"
  allFullRps[$n]="$rps"
  allFullP99[$n]="$p99"
  printf '%11d %11.1f %9.2f %9.2f %9d\n' "$n" "$rps" "$p50" "$p99" $((non2xx + errors))
done

echo
echo "Half of the connections on an empty list (each of its fetches answers 500 after the"
echo "one-second wait), the other half on a full list, both at once; latency in ms. \"vs all\":"
echo "the full-list half's figure over the all-full run's with as many connections in total."
printf '%11s | %-49s | %s\n' "" "full-list half" "empty-list half"
printf '%11s | %5s %11s %6s %7s %8s %7s | %5s %9s %9s\n' connections conns "req/s" "vs all" p50 p99 "vs all" conns "req/s" p50
for n in $COUNTS; do
  [ "$n" -ge 2 ] || continue
  half=$((n / 2))
  wrk_start "$bench_dir/half-full-$n.txt" "$half" "$DURATION" "$full" "$header"
  fullPid="$wrk_pid"
  wrk_start "$bench_dir/half-empty-$n.txt" $((n - half)) "$DURATION" "$empty" "$header"
  wrk_wait "$fullPid" "$wrk_pid"
  read -r rps p50 p99 non2xx errors <<<"$(wrk_figures "$bench_dir/half-full-$n.txt")"
  read -r dryRps dryP50 _ <<<"$(wrk_figures "$bench_dir/half-empty-$n.txt")"
  printf '%11d | %5d %11.1f %6s %7.2f %8.2f %7s | %5d %9.1f %9.2f\n' "$n" "$half" "$rps" \
    "$(ratio "$rps" "${allFullRps[$n]:-0}")" "$p50" "$p99" "$(ratio "$p99" "${allFullP99[$n]:-0}")" \
    $((n - half)) "$dryRps" "$dryP50"
  [ $((non2xx + errors)) -eq 0 ] || echo "  (the full-list half saw $((non2xx + errors)) errors)"
done
