#!/bin/sh
# Usage: bench/run_media_bench.sh <build-dir> [size-in-MiB]
# Builds and runs the media benchmarks: download and hashing of one large file against curl and
# openssl on the same run, a steady-state pass over 5,000 current tracks of 1 MiB with and without
# the verification record, and M3U writing. Extra arguments go to bench_media_io
# (--steady-tracks N, --steady-kib K).
set -eu
build=${1:?usage: run_media_bench.sh <build-dir> [size-in-MiB]}
size=${2:-1024}
cmake --build "$build" --target bench_media_io bench_m3u -j2 >/dev/null
# The service's log lines go to stderr; figures and failures to stdout.
shift
if [ $# -gt 0 ]; then shift; fi
"$build/bench/bench_media_io" --size-mib "$size" "$@" 2>/dev/null
"$build/bench/bench_m3u" --benchmark_min_time=0.5 2>&1 | grep -v "Generated M3U playlist"
