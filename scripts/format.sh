#!/usr/bin/env bash
# Formats the C++ sources of the tree with its .clang-format (clang-format 14, Debian's).
#   scripts/format.sh          rewrites the files in place
#   scripts/format.sh --check  changes nothing; lists the files that differ and fails if any do
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$root"
mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
# An empty list is git missing or not a clone, never a tree with nothing to check.
[ ${#files[@]} -gt 0 ] || { echo "format: git lists no C++ sources here (is git installed, and is this a clone?)" >&2; exit 1; }
if [ "${1:-}" = --check ]; then
  if ! clang-format --dry-run --Werror "${files[@]}" 2>/tmp/format-check.$$; then
    grep -o '^[^:]*:[0-9]*:[0-9]*: error' /tmp/format-check.$$ | cut -d: -f1 | sort -u | sed 's/^/format: differs: /' >&2
    rm -f /tmp/format-check.$$
    echo "format: run scripts/format.sh to format them" >&2
    exit 1
  fi
  rm -f /tmp/format-check.$$
  echo "format: ${#files[@]} files as .clang-format wants them"
else
  clang-format -i "${files[@]}"
fi
