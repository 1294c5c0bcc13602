#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer, coverage of the whole library) in a build
# directory of their own and runs every target for a bounded time, all at
# once. Exits nonzero when a target finds anything (crash, sanitizer report,
# leak, timeout, out of memory) or does not build.
#
#   fuzz/run.sh [seconds-per-target] [target...]
#
# QUILLET_FUZZ_JOBS=N runs N processes per target on one shared corpus (for
# long runs); the executions reported are their sum.
#
# The seed corpora in fuzz/corpus/ are only read: each run works on a copy
# in the build directory.
# Findings are left in the build directory as crash-*, leak-*, timeout-* and
# oom-* files, with each target's log beside them.
set -euo pipefail

seconds=${1:-60}
shift || true
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=${QUILLET_FUZZ_BUILD:-$root/build-fuzz}
all_targets=(date_text_fuzz control_info_fuzz node_address_fuzz
             config_file_fuzz msg_read_fuzz squish_area_fuzz
             squish_repair_fuzz jam_header_fuzz jam_area_fuzz)
if [ $# -gt 0 ]; then targets=("$@"); else targets=("${all_targets[@]}"); fi

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
  -DQUILLET_FUZZ=ON -DQUILLET_SANITIZE=ON \
  -DQUILLET_TESTS=OFF -DQUILLET_BENCHMARKS=OFF >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

work="$build/fuzz-work"
jobs=${QUILLET_FUZZ_JOBS:-1}
mkdir -p "$work"
pids=()
owners=()
for t in "${targets[@]}"; do
  dir="$work/$t"
  # The corpus grown by earlier runs in this build directory is kept, so
  # that runs add up; logs and findings of earlier runs are not.
  rm -f "$dir"/log.* "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-*
  mkdir -p "$dir/corpus"
  if [ -d "$here/corpus/$t" ]; then cp -r "$here/corpus/$t/." "$dir/corpus/"; fi
  for j in $(seq 1 "$jobs"); do
    "$build/fuzz/$t" "$dir/corpus" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=8192 -print_final_stats=1 -artifact_prefix="$dir/" \
      >"$dir/log.$j" 2>&1 &
    pids+=($!)
    owners+=("$t")
  done
done

declare -A bad
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || bad[${owners[$i]}]=1
  # A fuzzer that stopped on a finding leaves its scratch directory behind.
  rm -rf /dev/shm/quillet-fuzz-*-"${pids[$i]}" "${TMPDIR:-/tmp}"/quillet-fuzz-*-"${pids[$i]}"
done

failed=0
for t in "${targets[@]}"; do
  runs=$(cat "$work/$t"/log.* | sed -n 's/^stat::number_of_executed_units: *//p' |
         awk '{s += $1} END {print s + 0}')
  if [ -z "${bad[$t]:-}" ]; then
    echo "$t: ok, $runs executions"
  else
    failed=1
    echo "$t: FINDING after $runs executions (logs: $work/$t/log.*)"
    cat "$work/$t"/log.* | grep -E '^(==[0-9]+==ERROR|SUMMARY)|runtime error|deadly signal' | head -5 || true
    ls "$work/$t"/crash-* "$work/$t"/leak-* "$work/$t"/timeout-* "$work/$t"/oom-* 2>/dev/null || true
  fi
done
exit $failed
