#!/usr/bin/env bash
# Installs what is missing, checks the formatting and the Markdown links, builds, and runs every
# test: the unit and end-to-end tests of the release build, the Python client's tests, the same C++
# tests built with the address and undefined-behaviour sanitizers, and each fuzz target for a short
# while from the corpus kept in fuzz/corpus/.
#   PROXYDEALER_QUICK=1  only the release build's tests (CI always runs everything)
#   FUZZ_SECONDS         how long each fuzz target runs (default 25)
# Extra arguments go to the release build's cmake.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

release_tests() {
  build_project "$root/build" "$@"
  (cd "$root/build" && ctest --output-on-failure -j2 --timeout 600)
}

# Its own build directory; the end-to-end tests there start the sanitizer-built binary.
sanitizer_tests() {
  build_project "$root/build-san" -DPROXYDEALER_SANITIZE=ON
  (cd "$root/build-san" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j2 --timeout 900)
}

# On a scratch copy of the kept corpus: CI never writes into the repository. A finding fails.
fuzz_tests() {
  FUZZ_SECONDS="${FUZZ_SECONDS:-25}" "$root/scripts/fuzz.sh" --check
}

# The Python client and Scrapy middleware (clients/python), end to end against the release
# binary. Any non-zero status fails the script, 5 (no tests collected) included.
python_tests() {
  (cd "$root" && PROXYDEALER_BINARY="$root/build/proxydealer" \
    /usr/bin/python3 -m pytest clients/python/tests -q -p no:cacheprovider)
}

# The tree as .clang-format wants it: cheap, so it runs first.
format_check() {
  "$root/scripts/format.sh" --check
}

# Every relative link and anchor in the tree's Markdown files resolves: cheap too.
link_check() {
  /usr/bin/python3 "$root/scripts/check-links.py"
}

"$root/scripts/install-deps.sh"
format_check
link_check
release_tests "$@"
python_tests
if [ "${PROXYDEALER_QUICK:-0}" != 1 ] || [ "${CI:-}" = true ]; then
  sanitizer_tests
  fuzz_tests
fi
