#!/usr/bin/env bash
# Checks deploy/proxydealer.service with systemd-analyze verify, and deploy/proxydealer.sysusers
# with systemd-sysusers on a scratch root. verify insists that ExecStart's program exists, so it
# reads a copy of the unit that starts the binary just built.
#   check_unit.sh DEPLOY_DIR PROXYDEALER_BINARY
# Exits 77 (skipped) where systemd's tools are not installed.
set -euo pipefail
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed (Debian package systemd)"
  exit 77
fi
deploy="$1"
binary="$(realpath "$2")"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

sed "s|^ExecStart=/usr/local/bin/proxydealer\$|ExecStart=$binary|" "$deploy/proxydealer.service" \
  >"$scratch/proxydealer.service"
if ! grep -qx "ExecStart=$binary" "$scratch/proxydealer.service"; then
  echo "FAIL: the unit's ExecStart is not /usr/local/bin/proxydealer, as its install notes say" >&2
  exit 1
fi
# verify reports unknown keys and unparsable values on its output but still exits 0: any output fails.
status=0
output="$(systemd-analyze verify --man=no "$scratch/proxydealer.service" 2>&1)" || status=$?
if [ "$status" -ne 0 ] || [ -n "$output" ]; then
  printf 'FAIL: systemd-analyze verify (status %s):\n%s\n' "$status" "$output" >&2
  exit 1
fi
echo "ok: systemd-analyze verify finds nothing to report in proxydealer.service"

mkdir -p "$scratch/root/etc"
systemd-sysusers --root="$scratch/root" "$(realpath "$deploy/proxydealer.sysusers")" >/dev/null 2>&1
if ! grep -q '^proxydealer:' "$scratch/root/etc/passwd" || ! grep -q '^proxydealer:' "$scratch/root/etc/group"; then
  echo "FAIL: systemd-sysusers made no user and group proxydealer from proxydealer.sysusers" >&2
  exit 1
fi
for key in User Group; do
  if ! grep -qx "$key=proxydealer" "$deploy/proxydealer.service"; then
    echo "FAIL: the unit does not run as $key=proxydealer, the one proxydealer.sysusers makes" >&2
    exit 1
  fi
done
echo "ok: proxydealer.sysusers makes the user and group the unit runs as"
