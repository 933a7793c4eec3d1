#!/usr/bin/env bash
# The service beside its peers in one run against one redis-server: Redis itself (redis-benchmark)
# and an HTTP gateway to Redis (webdis) doing fetch's and query's Redis work, then the ratios.
#   REPEAT (rounds over every row, default 1; the table shows medians and each round's p99),
#   WEBDIS_THREADS (default 2), and DURATION, CONNECTIONS, THREADS as for every script.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
REPEAT="${REPEAT:-1}"
WEBDIS_THREADS="${WEBDIS_THREADS:-2}"
bench_build proxydealer
start_redis

list="proxy:socks5:pk_0"
items="proxy:socks5:items"
fill_list "$list" 100
fill_items socks5 1000
fill_items http 1000

start_webdis() {  # sets webdis_port
  webdis_port="$(free_port)"
  cat >"$bench_dir/webdis.json" <<JSON
{
  "redis_host": "127.0.0.1", "redis_port": $redis_port, "redis_auth": null,
  "http_host": "127.0.0.1", "http_port": $webdis_port, "threads": $WEBDIS_THREADS,
  "daemonize": false, "database": 0, "verbosity": 1, "logfile": "$bench_dir/webdis.log"
}
JSON
  # Its event library's warnings about clients that hang up go to the log, not the table.
  webdis "$bench_dir/webdis.json" 2>>"$bench_dir/webdis.log" &
  pids+=($!)
  for _ in $(seq 100); do port_in_use "$webdis_port" && return 0; sleep 0.05; done
  echo "webdis did not start" >&2; cat "$bench_dir/webdis.log" >&2; exit 1
}
start_webdis
hash="$(make_hash bench benchpass 10)"
header="$(basic_header bench benchpass)"
start_service "$root/build-bench/proxydealer" bench "$hash"
svc="http://127.0.0.1:$http_port/crawl/proxy"
webdis_url="http://127.0.0.1:$webdis_port"

names=("redis-benchmark RPOPLPUSH" "webdis RPOPLPUSH" "proxydealer fetch"
  "redis-benchmark HGETALL" "webdis HGETALL" "proxydealer query" "proxydealer getips")
# The HTTP rows' URLs; the redis-benchmark rows' commands.
urls=("" "$webdis_url/RPOPLPUSH/$list/$list" "$svc/socks5/fetch"
  "" "$webdis_url/HGETALL/$items" "$svc/query" "$svc/getips")
commands=("RPOPLPUSH $list $list" "" "" "HGETALL $items" "" "" "")
headers=("" "" "$header" "" "" "$header" "$header")

# Every HTTP row answers 200 with the expected body before anything is measured (this also fills
# the service's credential cache).
expect() {  # expect ROW TEXT
  local body
  body="$(curl -sf -H "${headers[$1]}" "${urls[$1]}")" || { echo "peers: ${names[$1]} failed" >&2; exit 1; }
  grep -q -- "$2" <<<"$body" || { echo "peers: ${names[$1]} answered ${body:0:200}" >&2; exit 1; }
}
expect 1 '"RPOPLPUSH":"10.0.'
expect 2 '"http":"socks5://10.0.'
expect 4 '"h999.socks5.example"'
expect 5 '"proxies"'
expect 6 '"h999.http.example"'
if [ "$(rcli llen "$list")" != 100 ] || [ "$(rcli hlen "$items")" != 1000 ]; then
  echo "peers: pool not seeded" >&2
  exit 1
fi

# redis-benchmark counts requests, not seconds: a short first run (also the warm-up) sizes each
# command's count for about DURATION seconds.
declare -A requests
bench_redis() {  # bench_redis OUT REQUESTS "COMMAND ARGS"
  local out="$1" n="$2" words
  read -r -a words <<<"$3"
  redis-benchmark -h 127.0.0.1 -p "$redis_port" -c "$CONNECTIONS" -n "$n" --csv "${words[@]}" >"$out" 2>&1 &
  local p=$!
  pids+=("$p")
  wait "$p" || true
  untrack "$p"
}
# The CSV summary -> "req/s p50_ms p99_ms 0 0"
redis_figures() {
  awk -F, 'NR == 2 { gsub(/"/, ""); printf "%.1f %.3f %.3f 0 0\n", $2, $5, $7 }' "$1"
}

for row in "${!names[@]}"; do
  if [ -n "${commands[$row]}" ]; then
    bench_redis "$bench_dir/sizing.txt" $((CONNECTIONS * 200)) "${commands[$row]}"
    rps="$(redis_figures "$bench_dir/sizing.txt" | cut -d' ' -f1)"
    requests[$row]="$(awk -v r="$rps" -v d="$DURATION" 'BEGIN { n = int(r * d); print (n < 1000 ? 1000 : n) }')"
  else
    wrk_start "$bench_dir/warmup.txt" "$CONNECTIONS" 1 "${urls[$row]}" "${headers[$row]}"
    wrk_wait "$wrk_pid"
  fi
done

# Rounds interleave the rows, so that a noisy neighbour on the shared machine spreads over all.
for ((round = 1; round <= REPEAT; round++)); do
  for row in "${!names[@]}"; do
    out="$bench_dir/raw-$row-$round.txt"
    if [ -n "${commands[$row]}" ]; then
      bench_redis "$out" "${requests[$row]}" "${commands[$row]}"
      redis_figures "$out" >"$bench_dir/figures-$row-$round"
    else
      wrk_measure "$out" "$CONNECTIONS" "${urls[$row]}" "${headers[$row]}"
      wrk_figures "$out" >"$bench_dir/figures-$row-$round"
    fi
    [ -s "$bench_dir/figures-$row-$round" ] || { echo "peers: ${names[$row]} gave no figures:" >&2; cat "$out" >&2; exit 1; }
  done
done

# median ROW FIELD (1 req/s, 2 p50, 3 p99) over the rounds
median() {
  cat "$bench_dir"/figures-"$1"-* | awk -v f="$2" '{ print $f }' | sort -g | awk '
    { v[NR] = $1 }
    END { printf "%.3f\n", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
errors() {  # errors ROW: non-2xx answers and socket errors, summed over the rounds
  cat "$bench_dir"/figures-"$1"-* | awk '{ s += $4 + $5 } END { print s }'
}
roundP99s() {
  local round out=""
  for ((round = 1; round <= REPEAT; round++)); do
    out+="$(awk '{ printf "%.2f ", $3 }' "$bench_dir/figures-$1-$round")"
  done
  echo "$out"
}

echo
printf '%d connections, %d s per row, %d round(s); latency in ms; %s\n' "$CONNECTIONS" "$DURATION" "$REPEAT" \
  "list of 100, hashes of 1,000 items (query lists both)"
if [ "$REPEAT" -gt 1 ]; then
  printf '%-26s %11s %8s %8s   %-24s %s\n' row "req/s" p50 p99 "p99 per round" errors
else
  printf '%-26s %11s %8s %8s   %s\n' row "req/s" p50 p99 errors
fi
declare -A rps p99
for row in "${!names[@]}"; do
  rps[$row]="$(median "$row" 1)"
  p99[$row]="$(median "$row" 3)"
  if [ "$REPEAT" -gt 1 ]; then
    printf '%-26s %11.1f %8.2f %8.2f   %-24s %s\n' "${names[$row]}" "${rps[$row]}" "$(median "$row" 2)" "${p99[$row]}" \
      "$(roundP99s "$row")" "$(errors "$row")"
  else
    printf '%-26s %11.1f %8.2f %8.2f   %s\n' "${names[$row]}" "${rps[$row]}" "$(median "$row" 2)" "${p99[$row]}" \
      "$(errors "$row")"
  fi
done

ratio() {  # ratio LABEL A B
  awk -v l="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%-42s %s\n", l, (b > 0 ? sprintf("%.2f", a / b) : "-") }'
}
echo
ratio "fetch / webdis RPOPLPUSH (req/s)" "${rps[2]}" "${rps[1]}"
ratio "fetch / redis-benchmark RPOPLPUSH (req/s)" "${rps[2]}" "${rps[0]}"
ratio "query / webdis HGETALL (req/s)" "${rps[5]}" "${rps[4]}"
ratio "fetch p99 / webdis RPOPLPUSH p99" "${p99[2]}" "${p99[1]}"
