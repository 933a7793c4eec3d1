# Shared by the project's scripts: paths, the build step, a free loopback port.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

build_project() {  # build_project DIR [cmake args...]
  local dir="$1"; shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc)"
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

free_port() {  # a loopback port nobody listens on
  # Below the kernel's range for outgoing connections: a client's closed sockets linger there in
  # TIME_WAIT for a minute and would make a new listener's bind fail.
  local p low
  low="$(awk '{print $1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)"
  [ "$low" -gt 11000 ] || low=32768
  for _ in $(seq 100); do
    p=$((10000 + RANDOM % (low - 10000)))
    port_in_use "$p" || { echo "$p"; return 0; }
  done
  echo "no free port found" >&2
  return 1
}
