#!/usr/bin/env bash
# Checks deploy/prometheus with promtool: the scrape configuration (with the rule files it names),
# the alert rules, and the rules' unit tests in alerts_test.yml.
#   check_prometheus.sh PROMETHEUS_DIR
# Exits 77 (skipped) where promtool is not installed.
set -euo pipefail
dir="$1"
if ! command -v promtool >/dev/null; then
  echo "SKIP: promtool is not installed (Debian package prometheus; scripts/install-deps.sh installs it)"
  exit 77
fi
cd "$dir"
promtool check config prometheus.yml
promtool check rules alerts.yml
promtool test rules alerts_test.yml
