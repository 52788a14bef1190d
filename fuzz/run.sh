#!/usr/bin/env bash
# The fuzz targets in their own clang tree (build/fuzz).
#   fuzz/run.sh build                  configure and build every target
#   fuzz/run.sh all [SECONDS]          each target for SECONDS (FUZZ_TIME, 60), FUZZ_JOBS (2) at
#                                      a time; a table of executions per second and coverage;
#                                      fails on the first fault, printing its reproducer
#   fuzz/run.sh one TARGET [ARGS...]   one target without a time limit (or with your libFuzzer
#                                      ARGS, e.g. -max_total_time=3600 -jobs=2)
#   fuzz/run.sh merge                  minimise each checked-in corpus with what the runs found
# FUZZ_SEED=N makes a bounded run repeat the same mutations (CI sets it, so a red run can be
# replayed from its commit alone); without it every run explores afresh.
# New inputs a run finds go to build/fuzz/found/<target>, faults to build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build/fuzz
TARGETS=(http1_request h2_session request_fields gemini_request gemini_answer responses sse_usage
         config_yaml admin_bodies url)
CXX_FUZZ=${CXX_FUZZ:-clang++-16}
CC_FUZZ=${CC_FUZZ:-clang-16}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

dict_of() {
  case "$1" in
    http1_request) echo "$ROOT/fuzz/dict/http1.dict" ;;
    h2_session) echo "$ROOT/fuzz/dict/h2.dict" ;;
    config_yaml) echo "$ROOT/fuzz/dict/yaml.dict" ;;
    url) echo "$ROOT/fuzz/dict/url.dict" ;;
    *) echo "$ROOT/fuzz/dict/json.dict" ;;
  esac
}

build() {
  # FUZZ_NO_BUILD=1: run the binaries as they are (e.g. again after a run)
  [ "${FUZZ_NO_BUILD:-0}" = 1 ] && return 0
  if [ ! -f "$BUILD/build.ninja" ]; then
    CC=$CC_FUZZ CXX=$CXX_FUZZ cmake -S "$ROOT" -B "$BUILD" -G Ninja \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
      -DCORVANE_FUZZ=ON -DCORVANE_TESTS=OFF >/dev/null
  fi
  cmake --build "$BUILD" -j "${JOBS:-$(nproc)}" --target fuzz_targets
}

# One bounded run; its log in $BUILD/logs/<target>.log.
run_one() {
  local t=$1 secs=$2
  mkdir -p "$BUILD/found/$t" "$BUILD/artifacts/$t" "$BUILD/logs"
  "$BUILD/bin/fuzz_$t" -max_total_time="$secs" -rss_limit_mb=2048 -malloc_limit_mb=2048 \
    -timeout=20 -max_len=65536 -print_final_stats=1 -dict="$(dict_of "$t")" \
    ${FUZZ_SEED:+-seed="$FUZZ_SEED"} -artifact_prefix="$BUILD/artifacts/$t/" \
    "$BUILD/found/$t" "$ROOT/fuzz/corpus/$t" \
    >"$BUILD/logs/$t.log" 2>&1
}

report() {
  printf '%-16s %10s %9s %8s %8s %7s  %s\n' target execs exec/s cov ft corpus result
  local failed=0
  for t in "${TARGETS[@]}"; do
    local log=$BUILD/logs/$t.log
    [ -f "$log" ] || continue
    local execs eps cov ft corp result=ok
    # Logs may hold binary bytes (inputs quoted by a check): grep -a. A target that died early
    # lacks some figures.
    execs=$(grep -a '^stat::number_of_executed_units:' "$log" | tail -1 | tr -dc 0-9 || true)
    eps=$(grep -a '^stat::average_exec_per_sec:' "$log" | tail -1 | tr -dc 0-9 || true)
    cov=$(grep -ao 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
    ft=$(grep -ao 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
    corp=$(grep -ao 'corp: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
    if [ -n "$(ls -A "$BUILD/artifacts/$t/" 2>/dev/null)" ]; then
      result=FAULT
      failed=1
    fi
    printf '%-16s %10s %9s %8s %8s %7s  %s\n' "$t" "${execs:-?}" "${eps:-?}" "${cov:-?}" \
      "${ft:-?}" "${corp:-?}" "$result"
  done
  if [ "$failed" = 1 ]; then
    for t in "${TARGETS[@]}"; do
      for a in "$BUILD/artifacts/$t"/*; do
        [ -e "$a" ] || continue
        echo
        echo "=== $t: $a"
        grep -a -m1 -A30 -E '^==[0-9]+==ERROR|runtime error|fuzz check failed|ERROR: libFuzzer' \
          "$BUILD/logs/$t.log" | cut -c1-300 || true
        echo "reproducer (base64; replay: $BUILD/bin/fuzz_$t $a):"
        base64 -w 100 "$a" | head -40
      done
    done
    return 1
  fi
}

all() {
  local secs=${1:-${FUZZ_TIME:-60}} jobs=${FUZZ_JOBS:-2}
  build
  rm -rf "$BUILD/artifacts" "$BUILD/logs"
  local start=$SECONDS
  export -f run_one dict_of
  export BUILD ROOT FUZZ_SEED
  printf '%s\n' "${TARGETS[@]}" | xargs -P "$jobs" -I{} bash -c "run_one {} $secs || true"
  echo "fuzzed ${#TARGETS[@]} targets for ${secs}s each, $jobs at a time, in $((SECONDS - start))s"
  report
}

one() {
  local t=$1
  shift
  build
  mkdir -p "$BUILD/found/$t" "$BUILD/artifacts/$t"
  exec "$BUILD/bin/fuzz_$t" -rss_limit_mb=2048 -timeout=20 -max_len=65536 \
    -dict="$(dict_of "$t")" -artifact_prefix="$BUILD/artifacts/$t/" "$@" \
    "$BUILD/found/$t" "$ROOT/fuzz/corpus/$t"
}

merge() {
  build
  for t in "${TARGETS[@]}"; do
    local next=$BUILD/merged/$t
    rm -rf "$next"
    mkdir -p "$next" "$BUILD/found/$t"
    "$BUILD/bin/fuzz_$t" -merge=1 -rss_limit_mb=2048 -timeout=20 -max_len=65536 "$next" \
      "$ROOT/fuzz/corpus/$t" "$BUILD/found/$t" >/dev/null 2>&1
    # Reproducers of fixed faults stay whatever coverage says.
    find "$ROOT/fuzz/corpus/$t" -type f ! -name 'crash-*' ! -name 'repro-*' -delete
    cp "$next"/* "$ROOT/fuzz/corpus/$t/"
    for r in "$ROOT/fuzz/corpus/$t"/repro-* "$ROOT/fuzz/corpus/$t"/crash-*; do
      [ -e "$r" ] && rm -f "$ROOT/fuzz/corpus/$t/$(sha1sum "$r" | cut -d' ' -f1)"
    done
    echo "$t: $(ls "$ROOT/fuzz/corpus/$t" | wc -l) inputs"
  done
}

case "${1:-all}" in
  build) build ;;
  all) shift || true; all "$@" ;;
  one) shift; one "$@" ;;
  merge) merge ;;
  *) echo "usage: fuzz/run.sh build|all [SECONDS]|one TARGET [ARGS]|merge" >&2; exit 2 ;;
esac
