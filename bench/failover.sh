#!/usr/bin/env bash
# The service behind Sentinel while its master dies: a master, one replica and three sentinels
# (down after 1 s), clients fetching on keep-alive connections, the master killed (SIGKILL) after
# KILL_AFTER seconds. Prints the failover window (from the kill to the end of the last failed
# request), the failed requests, and when the sentinels named the new master.
#   DURATION (s, default 10, counted from the kill), CLIENTS (default 4), KILL_AFTER (s, default 2).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
CLIENTS="${CLIENTS:-4}"
KILL_AFTER="${KILL_AFTER:-2}"
bench_build proxydealer

master_port="$(free_port)"
start_redis_node "$master_port" master
master_pid="$node_pid"
disown "$master_pid"  # its death by SIGKILL is the point of the run, not news for the terminal
replica_port="$(free_port)"
start_redis_node "$replica_port" replica --replicaof 127.0.0.1 "$master_port"
redis_port="$master_port"
fill_list proxy:socks5:pk_0 100
synced() { redis-cli -p "$replica_port" info replication | grep -q '^master_link_status:up'; }
wait_for 100 synced || { echo "failover: the replica did not sync" >&2; exit 1; }

sentinel_ports=()
seeds=""
for i in 0 1 2; do
  p="$(free_port)"
  sentinel_ports+=("$p")
  seeds+="${seeds:+, }\"127.0.0.1:$p\""
  mkdir -p "$bench_dir/sentinel-$i"
  cat >"$bench_dir/sentinel-$i/sentinel.conf" <<CONF
port $p
bind 127.0.0.1
daemonize no
dir $bench_dir/sentinel-$i
logfile $bench_dir/sentinel-$i/sentinel.log
sentinel monitor mymaster 127.0.0.1 $master_port 2
sentinel down-after-milliseconds mymaster 1000
sentinel failover-timeout mymaster 5000
CONF
  redis-sentinel "$bench_dir/sentinel-$i/sentinel.conf" &
  pids+=($!)
done
# Every sentinel sees the replica and both others before the run.
sentinels_ready() {
  local p
  for p in "${sentinel_ports[@]}"; do
    redis-cli -p "$p" sentinel ckquorum mymaster 2>/dev/null | grep -q '^OK 3 usable' || return 1
    redis-cli -p "$p" sentinel replicas mymaster 2>/dev/null | grep -qx "127.0.0.1:$replica_port" || return 1
  done
}
wait_for 300 sentinels_ready || { echo "failover: the sentinels did not find each other" >&2; exit 1; }

hash="$(make_hash bench benchpass 10)"
redis_yaml="redis: {sentinel: {master: mymaster, addrs: [$seeds]}}"
start_service "$root/build-bench/proxydealer" bench "$hash"

# The clients and the kill share one clock: Python's monotonic one. Each request waits at most
# 5 s for its answer; a refused or broken connection is reopened at once.
python3 - "$http_port" "$(basic_header bench benchpass | cut -d' ' -f2-)" "$master_pid" "$CLIENTS" "$KILL_AFTER" \
  "$DURATION" "${sentinel_ports[0]}" "$replica_port" <<'PY'
import http.client, os, signal, socket, sys, threading, time
port, auth, master_pid, clients, kill_after, duration, sentinel_port, replica_port = sys.argv[1:]
clients, kill_after, duration = int(clients), float(kill_after), float(duration)
records, lock, stop = [], threading.Lock(), threading.Event()

def client():
    conn = None
    while not stop.is_set():
        start = time.monotonic()
        ok = False
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=5)
            conn.request("GET", "/crawl/proxy/socks5/fetch", headers={"Authorization": auth})
            resp = conn.getresponse()
            resp.read()
            ok = resp.status == 200
        except (OSError, http.client.HTTPException):
            conn = None
        with lock:
            records.append((start, time.monotonic(), ok))

def promoted_at():  # polls the first sentinel until it names the replica
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", int(sentinel_port)), timeout=1) as s:
                s.sendall(b"SENTINEL get-master-addr-by-name mymaster\r\n")
                if replica_port.encode() in s.recv(256):
                    return time.monotonic()
        except OSError:
            pass
        time.sleep(0.02)
    return None

threads = [threading.Thread(target=client) for _ in range(clients)]
for t in threads:
    t.start()
time.sleep(kill_after)
killed = time.monotonic()
os.kill(int(master_pid), signal.SIGKILL)
named = [None]
watcher = threading.Thread(target=lambda: named.__setitem__(0, promoted_at()))
watcher.start()
time.sleep(duration)
stop.set()
for t in threads + [watcher]:
    t.join()

before = [r for r in records if r[0] < killed]
after = [r for r in records if r[0] >= killed]
failed = [r for r in records if not r[2]]
last_failure = max((r[1] for r in failed), default=killed)
print(f"requests: {len(before)} before the kill ({sum(not r[2] for r in before)} failed), {len(after)} after")
print(f"failed requests: {len(failed)}")
if failed:
    spanned = last_failure - min(r[0] for r in failed)
    print(f"failover window: {(last_failure - killed) * 1000:.0f} ms from the kill to the end of the last "
          f"failed request (failures spanned {spanned * 1000:.0f} ms)")
else:
    print("failover window: no request failed")
if named[0] is not None:
    print(f"sentinels named the replica {(named[0] - killed) * 1000:.0f} ms after the kill")
else:
    print("sentinels did not name the replica within the run")
recovered = [r for r in after if r[2] and r[0] >= last_failure]
if recovered:
    span = max(r[1] for r in recovered) - min(r[0] for r in recovered)
    print(f"after recovery: {len(recovered)} requests, {len(recovered) / span if span > 0 else 0:.0f} req/s")
else:
    print("fetches had not come back when the run ended: the window is only a lower bound")
PY
untrack "$master_pid"
