# Shared by the benchmarks: a private redis-server, the service, and wrk, all on loopback.
# Every process started here is stopped by its pid when the script exits.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
bench_dir="$(mktemp -d /tmp/proxydealer-bench-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$bench_dir"
}
trap cleanup EXIT INT TERM

DURATION="${DURATION:-10}"
CONNECTIONS="${CONNECTIONS:-50}"
THREADS="${THREADS:-1}"

bench_build() {
  "$root/scripts/install-deps.sh" bench
  build_project "$root/build-bench" -DPROXYDEALER_TESTS=OFF -DPROXYDEALER_BENCH=ON -DCMAKE_BUILD_TYPE=Release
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

# start_service BINARY USER HASH [EXTRA_YAML] -> sets http_port
start_service() {
  local bin="$1" user="$2" hash="$3" extra="${4:-}" wd
  http_port="$(free_port)"
  wd="$bench_dir/svc-$http_port"
  mkdir -p "$wd/conf"
  cat >"$wd/conf/config.yaml" <<YAML
redis: {host: 127.0.0.1, port: $redis_port}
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

# run_wrk NAME URL [HEADER] -> prints "NAME rps p50 p99"
run_wrk() {
  local name="$1" url="$2" header="${3:-}" out
  if [ -n "$header" ]; then
    out="$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency -H "$header" "$url")"
  else
    out="$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency "$url")"
  fi
  local rps p50 p99 non2xx
  rps="$(awk '/^Requests\/sec/ {print $2}' <<<"$out")"
  p50="$(awk '$1=="50%" {print $2}' <<<"$out")"
  p99="$(awk '$1=="99%" {print $2}' <<<"$out")"
  non2xx="$(awk '/Non-2xx/ {print $5}' <<<"$out")"
  printf '%-34s %12s req/s   p50 %9s   p99 %9s   non-2xx %s\n' "$name" "$rps" "$p50" "$p99" "${non2xx:-0}"
}

basic_header() { printf 'Authorization: Basic %s' "$(printf '%s:%s' "$1" "$2" | base64 -w0)"; }
make_hash() { htpasswd -nbB -C "${3:-10}" "$1" "$2" | cut -d: -f2-; }
