#!/bin/sh
# Usage: bench/liquidsoap_start_bench.sh <build-dir> [repetitions]
# Time from Controller::Start to the Icecast mount being live, against liquidsoap started by hand
# on the same script, alternating on the same run; prints each run and the ratio of the medians.
# Run it as an unprivileged user (liquidsoap refuses root), e.g.
#   runuser -u orvektest -- bench/liquidsoap_start_bench.sh build-liq
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: liquidsoap_start_bench.sh <build-dir> [repetitions]}" && pwd)
reps=${2:-3}
if cmake --build "$build" --target bench_liquidsoap_start -j2 >/dev/null 2>&1; then
  bin="$build/bench/bench_liquidsoap_start"
else
  # No CMake target for it yet: build it straight from the libraries of the build folder.
  cmake --build "$build" --target orvek_liquidsoap -j2 >/dev/null
  bin="$build/bench_liquidsoap_start"
  g++ -std=c++23 -O2 -I"$root/src" "$root/bench/liquidsoap_start_bench.cpp" -o "$bin" \
    "$build/src/liquidsoap/liborvek_liquidsoap.a" "$build/src/config/liborvek_config.a" \
    "$build/src/assets/liborvek_assets.a" "$build/src/common/liborvek_common.a" \
    -lfmt -lcurl -lcrypto -lpthread
fi
# The engine and the controller's log share the output: keep the figures and the bench's errors.
"$bin" "$reps" 2>&1 | grep -E '^(run|median|bench:)'
