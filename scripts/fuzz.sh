#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan, every library with coverage) in build-fuzz/
# and runs each for SECONDS (default 60) on its seed corpus fuzz/corpus/<target>/.
# Usage: scripts/fuzz.sh [SECONDS]
# A finding (crash, sanitizer report, broken invariant, time-out) ends with status 1; its input is
# kept in build-fuzz/findings/<target>/ and becomes a case of the normal test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
case "$seconds" in '' | *[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;; esac

# clang and its libFuzzer runtime, from Debian, beside the build's own packages.
scripts/install-deps.sh clang libclang-rt-14-dev

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVRAX_FUZZ=ON \
  -DKOVRAX_BUILD_GUI=OFF -DKOVRAX_BUILD_TESTS=OFF -DKOVRAX_BUILD_BENCH=OFF ${KOVRAX_CMAKE_ARGS:-}
cmake --build build-fuzz -j "$(nproc)" --target fuzz_all

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for source in fuzz/*_fuzz.cpp; do
  target=$(basename "$source" _fuzz.cpp)
  work=build-fuzz/corpus/$target
  findings=build-fuzz/findings/$target
  mkdir -p "$work" "$findings"
  echo "fuzz: $target for ${seconds}s"
  # New inputs go to the work folder; the seeds are only read.
  if ! build-fuzz/fuzz/fuzz_"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$work" "fuzz/corpus/$target" 2>build-fuzz/"$target".log; then
    tail -n 40 build-fuzz/"$target".log >&2
    echo "fuzz: $target found a fault; input in $findings/" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' build-fuzz/"$target".log | sed "s/^/fuzz: $target /"
  fi
done
exit $status
