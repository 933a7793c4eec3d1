#!/usr/bin/env bash
# Installs what is missing, builds, starts a private redis-server holding a small demo pool, and
# runs proxydealer in the foreground against it. Ctrl+C stops both.
#   PROXYDEALER_DEMO_PORT  the HTTP port (default 8080)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
"$root/scripts/install-deps.sh"
build_project "$root/build" -DPROXYDEALER_TESTS=OFF

run="$root/run"
mkdir -p "$run/conf" "$run/redis"
http_port="${PROXYDEALER_DEMO_PORT:-8080}"
if port_in_use "$http_port"; then
  echo "demo: port $http_port is taken; set PROXYDEALER_DEMO_PORT to another one" >&2
  exit 1
fi
redis_port="$(free_port)"

redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no \
  --dir "$run/redis" --daemonize no --logfile "$run/redis/redis.log" &
redis_pid=$!
trap 'kill "$redis_pid" 2>/dev/null || true; wait "$redis_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do port_in_use "$redis_port" && break; sleep 0.05; done

cli() { redis-cli -h 127.0.0.1 -p "$redis_port" "$@" >/dev/null; }
now=$(date +%s)
cli del proxy:socks5:pk_0 proxy:http:pk_0 proxy:http:pk_1 proxy:socks5:items proxy:http:items
cli rpush proxy:socks5:pk_0 10.0.0.1:1080 10.0.0.2:1080 10.0.0.3:1080
cli rpush proxy:http:pk_0 10.0.1.1:3128 10.0.1.2:3128
cli rpush proxy:http:pk_1 10.0.2.1:8080
item() {  # item HOST URL EXPIRE PK
  printf '{"proxies":{"http":"%s","https":"%s"},"expire":%s,"pk":%s}' "$2" "$2" "$3" "$4"
}
cli hset proxy:socks5:items \
  10.0.0.1 "$(item 10.0.0.1 socks5://10.0.0.1:1080 $((now + 3600)) 0)" \
  10.0.0.2 "$(item 10.0.0.2 socks5://10.0.0.2:1080 $((now + 600)) 0)" \
  10.0.0.3 "$(item 10.0.0.3 socks5://10.0.0.3:1080 $((now + 60)) 0)"
cli hset proxy:http:items \
  10.0.1.1 "$(item 10.0.1.1 http://10.0.1.1:3128 $((now + 1800)) 0)" \
  10.0.1.2 "$(item 10.0.1.2 http://10.0.1.2:3128 $((now + 300)) 0)" \
  10.0.2.1 "$(item 10.0.2.1 http://10.0.2.1:8080 $((now + 900)) 1)"

# A fresh password for every demo run: nothing built in that anyone could log in with.
password="$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 16)"
hash="$(htpasswd -nbB -C 10 demo "$password" | cut -d: -f2-)"
cat >"$run/conf/config.yaml" <<YAML
redis:
  host: 127.0.0.1
  port: $redis_port
server:
  host: 127.0.0.1
  port: "$http_port"
auth:
  users:
    demo: "$hash"
YAML

cat >&2 <<MSG
demo: redis-server on 127.0.0.1:$redis_port (data in run/redis), demo pool seeded.
demo: proxydealer on http://127.0.0.1:$http_port, user "demo", password "$password". Try:
  curl -u 'demo:$password' http://127.0.0.1:$http_port/crawl/proxy/socks5/fetch
  curl -u 'demo:$password' http://127.0.0.1:$http_port/crawl/proxy/query
  curl -u 'demo:$password' 'http://127.0.0.1:$http_port/crawl/proxy/getips?pk=1'
demo: Ctrl+C stops the service and the demo redis-server.
MSG
cd "$run"
# Not exec: the trap must stop redis-server once the service has exited.
"$root/build/proxydealer" &
service_pid=$!
trap 'kill -TERM "$service_pid" 2>/dev/null || true' INT TERM
wait "$service_pid" || true
wait "$service_pid" 2>/dev/null || true
