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
cmake --build "$build" --target bench_liquidsoap_start -j2 >/dev/null
bin="$build/bench/bench_liquidsoap_start"
# The engine and the controller's log share the output: keep the figures and the bench's errors.
"$bin" "$reps" 2>&1 | grep -E '^(run|median|bench:)'
