#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang (address + undefined-behaviour sanitizers) and
# runs each for FUZZ_SECONDS (default 60), seeded from the corpus kept in fuzz/corpus/<target>/.
#   scripts/fuzz.sh           new inputs go to build-fuzz/corpus/<target>/, kept between runs
#   scripts/fuzz.sh --check   a fresh scratch corpus each time (what scripts/test.sh runs)
#   scripts/fuzz.sh --merge   adds to fuzz/corpus/<target>/ only the inputs of build-fuzz/corpus/
#                             that reach new code (then commit them)
#   FUZZ_TARGETS="http_fuzz resp_fuzz" picks targets.
# The kept corpus is only ever read, except by --merge. A finding (crash, leak, time-out) stops
# the run with a non-zero status; its input is in build-fuzz/artifacts/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
mode="${1:-}"
case "$mode" in "" | --check | --merge) ;; *) echo "fuzz.sh: unknown option '$mode'" >&2; exit 2 ;; esac
seconds="${FUZZ_SECONDS:-60}"
dir="$root/build-fuzz"

fuzz_build() {
  "$root/scripts/install-deps.sh" fuzz
  CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPROXYDEALER_FUZZ=ON -DPROXYDEALER_TESTS=OFF >/dev/null
  cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"
}

# fuzz_run TARGET WORK_CORPUS: libFuzzer writes new inputs only into its first corpus directory.
fuzz_run() {
  local t="$1" work="$2" log="$dir/logs/$1.log" seeds=()
  mkdir -p "$work" "$dir/logs" "$dir/artifacts"
  [ -d "$root/fuzz/corpus/$t" ] && seeds=("$root/fuzz/corpus/$t")
  echo "fuzz: $t for ${seconds}s" >&2
  if ! "$dir/$t" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/$t-" "$work" "${seeds[@]}" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "fuzz: $t found a fault; the input is in $dir/artifacts/, the log in $log" >&2
    return 1
  fi
  grep -E '^#[0-9]+.*(DONE|pulse)|stat::number_of_executed_units' "$log" | tail -n 2 >&2
}

# fuzz_merge TARGET: only inputs that reach new code enter the kept corpus. Edges without their
# hit counts, so that it stays at tens of files rather than the thousands a long run keeps.
fuzz_merge() {
  local t="$1"
  mkdir -p "$root/fuzz/corpus/$t" "$dir/logs"
  echo "fuzz: merging build-fuzz/corpus/$t into fuzz/corpus/$t" >&2
  "$dir/$t" -merge=1 -use_counters=0 -timeout=25 "$root/fuzz/corpus/$t" "$dir/corpus/$t" >"$dir/logs/$t-merge.log" 2>&1
  tail -n 1 "$dir/logs/$t-merge.log" >&2
}

targets=()
if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  for f in "$root"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
fuzz_build
for t in "${targets[@]}"; do
  case "$mode" in
    --check)
      scratch="$(mktemp -d "$dir/scratch-XXXXXX")"
      status=0
      fuzz_run "$t" "$scratch" || status=$?
      rm -rf "$scratch"
      [ "$status" -eq 0 ] || exit "$status"
      ;;
    --merge) fuzz_merge "$t" ;;
    *) fuzz_run "$t" "$dir/corpus/$t" ;;
  esac
done
