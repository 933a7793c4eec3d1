# Shared by the benchmarks: a private redis-server, the service, and wrk, all on loopback.
# Every process started here is stopped by its pid when the script exits, is interrupted (Ctrl-C),
# terminated or hung up.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
bench_dir="$(mktemp -d /tmp/proxydealer-bench-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "${KEEP:-}" ]; then echo "bench: raw output and logs kept in $bench_dir" >&2; else rm -rf "$bench_dir"; fi
}
trap cleanup EXIT
# A trap that returns would let the script carry on with its next step: leave through EXIT instead.
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

DURATION="${DURATION:-10}"
CONNECTIONS="${CONNECTIONS:-50}"
THREADS="${THREADS:-1}"
WRK_TIMEOUT="${WRK_TIMEOUT:-10}"

bench_build() {  # bench_build [TARGET...]: every target, or only those named
  "$root/scripts/install-deps.sh" bench
  local args=(-DPROXYDEALER_TESTS=OFF -DPROXYDEALER_BENCH=ON -DCMAKE_BUILD_TYPE=Release)
  if [ $# -eq 0 ]; then
    build_project "$root/build-bench" "${args[@]}"
  else
    cmake -S "$root" -B "$root/build-bench" "${args[@]}" >/dev/null
    cmake --build "$root/build-bench" -j"$(nproc)" --target "$@"
  fi
}

start_redis() {  # sets redis_port
  redis_port="$(free_port)"
  redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no --dir "$bench_dir" \
    --daemonize no --logfile "$bench_dir/redis.log" &
  pids+=($!)
  for _ in $(seq 100); do port_in_use "$redis_port" && return 0; sleep 0.05; done
  echo "redis-server did not start" >&2; exit 1
}

rcli() { redis-cli -h 127.0.0.1 -p "$redis_port" "$@"; }

# start_redis_node PORT NAME [ARG...]: one more redis-server, its files in $bench_dir/NAME; sets
# node_pid
start_redis_node() {
  local port="$1" name="$2"
  shift 2
  mkdir -p "$bench_dir/$name"
  redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --dir "$bench_dir/$name" \
    --daemonize no --logfile "$bench_dir/$name/redis.log" "$@" &
  node_pid=$!
  pids+=("$node_pid")
  for _ in $(seq 100); do port_in_use "$port" && return 0; sleep 0.05; done
  echo "redis-server $name did not start" >&2; exit 1
}

# wait_for TRIES COMMAND...: runs COMMAND every 0.1 s until it succeeds, at most TRIES times
wait_for() {
  local tries="$1"
  shift
  for _ in $(seq "$tries"); do "$@" && return 0; sleep 0.1; done
  return 1
}

# start_cluster: three masters sharing the slots, no replicas; sets cluster_ports and cluster_yaml
start_cluster() {
  local low p i addrs=() seeds=""
  # Each node's bus listens on its port + 10000: both free, and below the range for outgoing ones.
  low="$(awk '{print $1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)"
  [ "$low" -gt 21000 ] || low=32768
  cluster_ports=()
  while [ ${#cluster_ports[@]} -lt 3 ]; do
    p=$((10000 + RANDOM % (low - 20000)))
    port_in_use "$p" || port_in_use $((p + 10000)) || [[ " ${cluster_ports[*]} " == *" $p "* ]] ||
      cluster_ports+=("$p")
  done
  for i in 0 1 2; do
    p="${cluster_ports[$i]}"
    start_redis_node "$p" "cluster-$i" --cluster-enabled yes --cluster-config-file nodes.conf --cluster-node-timeout 2000
    addrs+=("127.0.0.1:$p")
    seeds+="${seeds:+, }\"127.0.0.1:$p\""
  done
  redis-cli --cluster create "${addrs[@]}" --cluster-yes >"$bench_dir/cluster-create.log" 2>&1 ||
    { cat "$bench_dir/cluster-create.log" >&2; exit 1; }
  cluster_ok() {
    local q
    for q in "${cluster_ports[@]}"; do
      redis-cli -p "$q" cluster info | grep -q '^cluster_state:ok' || return 1
    done
  }
  wait_for 300 cluster_ok || { echo "the cluster did not settle" >&2; exit 1; }
  cluster_yaml="redis: {cluster: {addrs: [$seeds]}}"
}

ccli() { redis-cli -c -h 127.0.0.1 -p "${cluster_ports[0]}" "$@"; }

# fill_list KEY COUNT: a rotation list of COUNT addresses, host:port
fill_list() {
  local i j
  rcli del "$1" >/dev/null
  for ((i = 0; i < $2; i += 100)); do
    # shellcheck disable=SC2046
    rcli rpush "$1" $(for ((j = i; j < i + 100 && j < $2; j++)); do
      printf '10.0.%d.%d:1080 ' $((j / 250)) $((j % 250))
    done) >/dev/null
  done
}

# fill_items SCHEME COUNT: the item hash of SCHEME holds COUNT valid items, spread over pk 0..6
fill_items() {
  local scheme="$1" n="$2" now start i host
  now=$(date +%s)
  rcli del "proxy:$scheme:items" >/dev/null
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
}

# start_service BINARY USER HASH [EXTRA_YAML] -> sets http_port. The service reaches Redis as
# redis_yaml says (one line of YAML), by default the redis-server of start_redis.
start_service() {
  local bin="$1" user="$2" hash="$3" extra="${4:-}" wd redis_line
  redis_line="${redis_yaml:-}"
  [ -n "$redis_line" ] || redis_line="redis: {host: 127.0.0.1, port: $redis_port}"
  http_port="$(free_port)"
  wd="$bench_dir/svc-$http_port"
  mkdir -p "$wd/conf"
  cat >"$wd/conf/config.yaml" <<YAML
$redis_line
server: {host: 127.0.0.1, port: "$http_port"}
auth:
  users:
    $user: "$hash"
$extra
YAML
  (cd "$wd" && PROXYDEALER_MODE=release exec "$bin" >/dev/null 2>"$wd/stderr.log") &
  pids+=($!)
  for _ in $(seq 100); do port_in_use "$http_port" && return 0; sleep 0.05; done
  echo "proxydealer did not start" >&2; cat "$wd/stderr.log" >&2; exit 1
}

# stop_last: stops the most recently started process
stop_last() {
  local p="${pids[-1]}"
  kill "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  unset 'pids[-1]'
}

# untrack PID: forgets a process that has ended, so that cleanup never signals a reused pid
untrack() {
  local keep=() p
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  pids=("${keep[@]}")
}

# wrk_start OUT CONNECTIONS SECONDS URL [HEADER]: wrk in the background, its report to OUT; sets
# wrk_pid. In the background so that a signal to the script is acted on at once.
wrk_start() {
  local out="$1" conns="$2" secs="$3" url="$4" header="${5:-}"
  local args=(-t"$((THREADS < conns ? THREADS : conns))" -c"$conns" -d"${secs}s" --timeout "${WRK_TIMEOUT}s" --latency)
  [ -z "$header" ] || args+=(-H "$header")
  wrk "${args[@]}" "$url" >"$out" 2>&1 &
  wrk_pid=$!
  pids+=("$wrk_pid")
}

wrk_wait() {  # wrk_wait PID...
  local p
  for p in "$@"; do
    wait "$p" || true
    untrack "$p"
  done
}

# wrk_figures OUT -> "req/s p50_ms p99_ms non-2xx socket_errors"
wrk_figures() {
  awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000
      if (v ~ /ms$/) return v + 0
      if (v ~ /m$/) return v * 60000
      if (v ~ /s$/) return v * 1000
      return v + 0
    }
    /^Requests\/sec/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx/ { non2xx = $5 }
    /Socket errors/ { gsub(/,/, ""); errors = $4 + $6 + $8 + $10 }
    END { printf "%.1f %.3f %.3f %d %d\n", rps, p50, p99, non2xx, errors }
  ' "$1"
}

# wrk_measure OUT CONNECTIONS URL [HEADER]: wrk for DURATION seconds, waited for
wrk_measure() {
  wrk_start "$1" "$2" "$DURATION" "$3" "${4:-}"
  wrk_wait "$wrk_pid"
}

# run_wrk NAME URL [HEADER] -> prints "NAME rps p50 p99"
run_wrk() {
  local name="$1" url="$2" header="${3:-}" out="$bench_dir/run_wrk.txt"
  wrk_measure "$out" "$CONNECTIONS" "$url" "$header"
  local rps p50 p99 non2xx
  rps="$(awk '/^Requests\/sec/ {print $2}' "$out")"
  p50="$(awk '$1=="50%" {print $2}' "$out")"
  p99="$(awk '$1=="99%" {print $2}' "$out")"
  non2xx="$(awk '/Non-2xx/ {print $5}' "$out")"
  printf '%-34s %12s req/s   p50 %9s   p99 %9s   non-2xx %s\n' "$name" "$rps" "$p50" "$p99" "${non2xx:-0}"
}

basic_header() { printf 'Authorization: Basic %s' "$(printf '%s:%s' "$1" "$2" | base64 -w0)"; }
make_hash() { htpasswd -nbB -C "${3:-10}" "$1" "$2" | cut -d: -f2-; }
