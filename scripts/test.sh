#!/usr/bin/env bash
# Builds one configuration (plain, asan, tsan or windows) and runs the whole
# test suite in it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
config=${1:-plain}
# The Windows build's tests run under Wine, which needs a prefix and a display.
[ "$config" = windows ] && exec "$top/scripts/test-windows.sh"
build=$("$top/scripts/build.sh" "$config" | tail -n 1)
source "$top/scripts/sanitizer-options.sh"
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 300
