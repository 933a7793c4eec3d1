#!/usr/bin/env bash
# Two builds of the service in alternating rounds against one redis-server: fetch (a list of 100)
# and query (2 schemes x 1,000 items), each round running build A then build B on the same pool,
# so that the machine's drift falls on both alike. Prints each round and the median ratio B / A.
#   bench/alternate.sh A_BINARY B_BINARY
#   ROUNDS (default 4), and DURATION, CONNECTIONS, THREADS as for every script.
# Nothing is built: give it two binaries (for example a copy of build-bench/proxydealer made
# before a change, and the one built after it).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
[ $# -eq 2 ] || { echo "usage: bench/alternate.sh A_BINARY B_BINARY" >&2; exit 2; }
builds=("$(realpath "$1")" "$(realpath "$2")")
ROUNDS="${ROUNDS:-4}"
start_redis
fill_list proxy:socks5:pk_0 100
fill_items socks5 1000
fill_items http 1000
hash="$(make_hash bench benchpass 10)"
header="$(basic_header bench benchpass)"

rows=(fetch query)
paths=(/crawl/proxy/socks5/fetch /crawl/proxy/query)
declare -A rps
for ((round = 1; round <= ROUNDS; round++)); do
  for b in 0 1; do
    start_service "${builds[$b]}" bench "$hash"
    for r in 0 1; do
      url="http://127.0.0.1:$http_port${paths[$r]}"
      curl -sf -o /dev/null -H "$header" "$url" || { echo "alternate: ${rows[$r]} failed" >&2; exit 1; }
      out="$bench_dir/round-$round-$b-$r.txt"
      wrk_measure "$out" "$CONNECTIONS" "$url" "$header"
      read -r figure _ _ non2xx errors < <(wrk_figures "$out")
      rps[$round,$b,$r]="$figure"
      printf 'round %d  %-5s  %s  %10s req/s  non-2xx %s  socket errors %s\n' "$round" "${rows[$r]}" \
        "$([ "$b" = 0 ] && echo A || echo B)" "$figure" "$non2xx" "$errors"
    done
    stop_last
  done
done

for r in 0 1; do
  ratios=()
  for ((round = 1; round <= ROUNDS; round++)); do
    ratios+=("$(awk -v a="${rps[$round,0,$r]}" -v b="${rps[$round,1,$r]}" 'BEGIN { printf "%.3f", (a > 0 ? b / a : 0) }')")
  done
  median="$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }')"
  printf '%-5s B / A by round: %s   median %s\n' "${rows[$r]}" "${ratios[*]}" "$median"
done
