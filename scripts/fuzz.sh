#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang (address + undefined-behaviour sanitizers) and
# runs each for FUZZ_SECONDS (default 60) on a corpus kept in build-fuzz/corpus/<target>.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
"$root/scripts/install-deps.sh" fuzz
dir="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPROXYDEALER_FUZZ=ON -DPROXYDEALER_TESTS=OFF >/dev/null
targets=()
for f in "$root"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"
for t in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$t"
  echo "fuzz: $t for ${FUZZ_SECONDS:-60}s" >&2
  "$dir/$t" -max_total_time="${FUZZ_SECONDS:-60}" -print_final_stats=0 "$dir/corpus/$t" 2>&1 | tail -n 2
done
