#!/usr/bin/env bash
# Installs what is missing, builds, starts a private redis-server holding a small demo pool, and
# runs proxydealer in the foreground against it. Ctrl+C, SIGTERM or SIGHUP stops both.
#   PROXYDEALER_DEMO_PORT    the HTTP port (default 8080)
#   PROXYDEALER_DEMO_BINARY  a proxydealer binary to run instead: nothing is installed or built
#   PROXYDEALER_DEMO_DIR     where the demo's configuration and Redis data go (default run/)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

redis_pid=""
service_pid=""

# Whether the process is still there and not merely a child that has ended but not been waited for.
running() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat="${stat##*) }"
  [ "${stat%% *}" != Z ]
}

stop_child() {  # stop_child PID SECONDS: SIGTERM, then SIGKILL once SECONDS have passed
  local pid="$1" until=$((SECONDS + $2))
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  # By the clock, not by counting pauses: on a busy machine each sleep takes longer than it says.
  while running "$pid" && [ "$SECONDS" -lt "$until" ]; do
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# By process id, never by name: another demo or a system redis-server may be running. The service
# first, given its 20 s to finish requests in progress, then the redis-server it was using. A
# second signal must not cut this short, or the children would outlive the script.
stop_children() {
  trap '' INT TERM HUP
  stop_child "$service_pid" 25
  stop_child "$redis_pid" 5
}
trap stop_children EXIT
# A signal ends the script, and the EXIT trap takes its children with it. Without a trap, SIGHUP
# would end the script while leaving the service running.
trap 'exit 0' INT TERM HUP

if [ -n "${PROXYDEALER_DEMO_BINARY:-}" ]; then
  binary="$(realpath "$PROXYDEALER_DEMO_BINARY")"
else
  "$root/scripts/install-deps.sh"
  build_project "$root/build" -DPROXYDEALER_TESTS=OFF
  binary="$root/build/proxydealer"
fi

run="${PROXYDEALER_DEMO_DIR:-$root/run}"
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
demo: redis-server on 127.0.0.1:$redis_port (data in $run/redis), demo pool seeded.
demo: proxydealer on http://127.0.0.1:$http_port, user "demo", password "$password". Try:
  curl -u 'demo:$password' http://127.0.0.1:$http_port/crawl/proxy/socks5/fetch
  curl -u 'demo:$password' http://127.0.0.1:$http_port/crawl/proxy/query
  curl -u 'demo:$password' 'http://127.0.0.1:$http_port/crawl/proxy/getips?pk=1'
demo: Ctrl+C (or SIGTERM, SIGHUP to this script) stops the service and the demo redis-server.
MSG
cd "$run"
# In the background, not exec: the script must outlive the service to stop redis-server, and a
# trapped signal interrupts wait at once, where it would wait for a foreground command to end.
"$binary" &
service_pid=$!
status=0
wait "$service_pid" || status=$?
service_pid=""
exit "$status"
