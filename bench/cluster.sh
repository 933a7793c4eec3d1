#!/usr/bin/env bash
# Fetch throughput against one redis-server, then against a three-master Redis Cluster, and the
# ratio cluster / single. Each run fetches from three lists, one per cluster node, so the cluster
# run spreads its commands over every node.
#   DURATION, CONNECTIONS, THREADS, WRK_TIMEOUT.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_build proxydealer
start_redis
start_cluster

# node_of_key KEY -> the index of the node that serves KEY's slot, by its own account
node_of_key() {
  local slot i
  slot="$(ccli cluster keyslot "$1")"
  for i in 0 1 2; do
    redis-cli -p "${cluster_ports[$i]}" cluster nodes | awk -v slot="$slot" '
      /myself/ { for (f = 9; f <= NF; f++) { if ($f ~ /^\[/) continue; n = split($f, r, "-"); if (n == 1) r[2] = r[1]
                 if (slot >= r[1] + 0 && slot <= r[2] + 0) found = 1 } }
      END { exit !found }' && { echo "$i"; return 0; }
  done
  return 1
}

# The first pk numbers whose lists land on node 0, 1 and 2 of the cluster.
pks=("" "" "")
for ((pk = 0; pk < 1000; pk++)); do
  node="$(node_of_key "proxy:socks5:pk_$pk")"
  [ -n "${pks[$node]}" ] || pks[$node]="$pk"
  [ -z "${pks[0]}" ] || [ -z "${pks[1]}" ] || [ -z "${pks[2]}" ] || break
done
[ -n "${pks[0]}" ] && [ -n "${pks[1]}" ] && [ -n "${pks[2]}" ] || { echo "cluster: no list found for every node" >&2; exit 1; }
echo "lists: proxy:socks5:pk_${pks[0]}, _${pks[1]} and _${pks[2]}, one on each cluster node"
for pk in "${pks[@]}"; do
  fill_list "proxy:socks5:pk_$pk" 100
  for ((j = 0; j < 100; j += 50)); do
    # shellcheck disable=SC2046
    ccli rpush "proxy:socks5:pk_$pk" $(for ((k = j; k < j + 50; k++)); do printf '10.1.%d.%d:1080 ' "$pk" "$k"; done) >/dev/null
  done
done

# wrk fetches the three lists in turn from every connection.
cat >"$bench_dir/lists.lua" <<LUA
local pks = {${pks[0]}, ${pks[1]}, ${pks[2]}}
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", "/crawl/proxy/socks5/fetch?pk=" .. pks[n % 3 + 1])
end
LUA

hash="$(make_hash bench benchpass 10)"
header="$(basic_header bench benchpass)"
measure() {  # measure NAME OUT -> prints a row, sets rps
  local name="$1" out="$2" p50 p99 non2xx errors
  local args=(-t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --timeout "${WRK_TIMEOUT}s" --latency -s "$bench_dir/lists.lua" -H "$header")
  curl -s -o /dev/null -H "$header" "http://127.0.0.1:$http_port/crawl/proxy/socks5/fetch?pk=${pks[0]}"  # fills the cache
  wrk "${args[@]}" "http://127.0.0.1:$http_port" >"$out" 2>&1 &
  wrk_pid=$!
  pids+=("$wrk_pid")
  wrk_wait "$wrk_pid"
  read -r rps p50 p99 non2xx errors <<<"$(wrk_figures "$out")"
  printf '%-28s %10s req/s   p50 %8s ms   p99 %8s ms   non-2xx %s   socket errors %s\n' \
    "$name" "$rps" "$p50" "$p99" "$non2xx" "$errors"
  failures=$((failures + non2xx + errors))
}
failures=0

start_service "$root/build-bench/proxydealer" bench "$hash"
measure "fetch, one redis-server" "$bench_dir/single.txt"
single="$rps"
stop_last
redis_yaml="$cluster_yaml"
start_service "$root/build-bench/proxydealer" bench "$hash"
measure "fetch, three-master cluster" "$bench_dir/cluster.txt"
awk -v c="$rps" -v s="$single" 'BEGIN { printf "cluster / single: %.2f\n", (s > 0 ? c / s : 0) }'
[ "$failures" -eq 0 ] || echo "cluster: $failures requests failed, so the ratio compares failures, not fetches" >&2
