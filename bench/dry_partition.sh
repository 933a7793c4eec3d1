#!/usr/bin/env bash
# A dry partition must not starve the others: fetch throughput from a full list alone, then the
# same callers while more callers poll a partition whose list is empty.
#   FULL_CONNECTIONS (default 20), DRY_CONNECTIONS (default 40), DRY_PK (default 9), and
#   DURATION, THREADS, WRK_TIMEOUT.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
FULL_CONNECTIONS="${FULL_CONNECTIONS:-20}"
DRY_CONNECTIONS="${DRY_CONNECTIONS:-40}"
DRY_PK="${DRY_PK:-9}"
bench_build proxydealer
start_redis
fill_list proxy:socks5:pk_0 100
rcli del "proxy:socks5:pk_$DRY_PK" >/dev/null
hash="$(make_hash bench benchpass 10)"
header="$(basic_header bench benchpass)"
start_service "$root/build-bench/proxydealer" bench "$hash"
full="http://127.0.0.1:$http_port/crawl/proxy/socks5/fetch"
dry="http://127.0.0.1:$http_port/crawl/proxy/socks5/fetch?pk=$DRY_PK"
curl -sf -o /dev/null -H "$header" "$full" || { echo "dry_partition: fetch failed" >&2; exit 1; }

wrk_measure "$bench_dir/alone.txt" "$FULL_CONNECTIONS" "$full" "$header"
read -r aloneRps aloneP50 aloneP99 aloneNon2xx aloneErrors <<<"$(wrk_figures "$bench_dir/alone.txt")"

# The pollers start first and outlast the measurement, so it sees them in their steady state.
wrk_start "$bench_dir/dry.txt" "$DRY_CONNECTIONS" $((DURATION + 3)) "$dry" "$header"
dryPid="$wrk_pid"
sleep 1.5
wrk_measure "$bench_dir/beside.txt" "$FULL_CONNECTIONS" "$full" "$header"
wrk_wait "$dryPid"
read -r besideRps besideP50 besideP99 besideNon2xx besideErrors <<<"$(wrk_figures "$bench_dir/beside.txt")"
read -r dryRps _ _ dryNon2xx _ <<<"$(wrk_figures "$bench_dir/dry.txt")"

echo
printf '%d connections fetching a full list, for %d s; latency in ms\n' "$FULL_CONNECTIONS" "$DURATION"
printf '%-44s %11s %9s %9s %7s\n' "" "req/s" p50 p99 errors
printf '%-44s %11.1f %9.2f %9.2f %7d\n' "alone" "$aloneRps" "$aloneP50" "$aloneP99" $((aloneNon2xx + aloneErrors))
printf '%-44s %11.1f %9.2f %9.2f %7d\n' "beside $DRY_CONNECTIONS connections polling empty pk $DRY_PK" \
  "$besideRps" "$besideP50" "$besideP99" $((besideNon2xx + besideErrors))
printf '%-44s %11.1f   (%d answers, %d of them not 2xx)\n' "the pollers" "$dryRps" \
  "$(awk '/requests in/ { print $1 }' "$bench_dir/dry.txt")" "$dryNon2xx"
echo
awk -v a="$besideRps" -v b="$aloneRps" \
  'BEGIN { printf "full-list throughput beside the pollers / alone: %s (0.80 or more is healthy)\n", (b > 0 ? sprintf("%.2f", a / b) : "-") }'
