#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit and end-to-end).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
"$root/scripts/install-deps.sh"
build_project "$root/build" "$@"
cd "$root/build"
ctest --output-on-failure -j2 --timeout 600

# The Python client and Scrapy middleware (clients/python), end to end against the binary just
# built. Any non-zero status fails the script, 5 (no tests collected) included.
cd "$root"
PROXYDEALER_BINARY="$root/build/proxydealer" /usr/bin/python3 -m pytest clients/python/tests -q -p no:cacheprovider
