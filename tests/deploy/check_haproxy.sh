#!/usr/bin/env bash
# Checks deploy/haproxy/haproxy.cfg with haproxy -c, warnings counted as failures (-dW).
#   check_haproxy.sh HAPROXY_DIR
# Exits 77 (skipped) where haproxy is not installed.
set -euo pipefail
dir="$1"
# Debian installs it in /usr/sbin, which is not on every user's PATH.
haproxy="$(PATH="$PATH:/usr/sbin" command -v haproxy || true)"
if [ -z "$haproxy" ]; then
  echo "SKIP: haproxy is not installed (Debian package haproxy; scripts/install-deps.sh installs it)"
  exit 77
fi
"$haproxy" -dW -c -f "$dir/haproxy.cfg"
